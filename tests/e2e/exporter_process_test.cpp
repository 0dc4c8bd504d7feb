// The process helper every end-to-end test stands on, driven with a shell in
// place of the binary: a fault here would quietly weaken all of them.

#include "support/exporter_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tessellon::testing {
namespace {

ExporterOptions shell(const std::string& script) {
  ExporterOptions options;
  options.binary = "/bin/sh";
  options.listenOnFreePort = false;
  options.args = {"-c", script};
  return options;
}

// More than a pipe holds: a reader that only drains on request would leave
// the child blocked and the wait would run out.
TEST(ExporterProcess, ReadsBothStreamsWholeAndReportsTheExitCode) {
  ExporterProcess child(
      shell("i=0; while [ $i -lt 20000 ]; do echo \"line $i\" >&2; "
            "i=$((i+1)); done; printf out; exit 3"));
  ASSERT_EQ(child.startError(), "");
  EXPECT_EQ(child.nextStderrLine(), "line 0");
  EXPECT_EQ(child.nextStderrLine(), "line 1");
  EXPECT_EQ(child.wait(), 3);
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines.back(), "line 19999");
  EXPECT_EQ(child.stdoutText(), "out");
  EXPECT_EQ(child.nextStderrLine(), "line 2") << "lines already read are not read again";
}

TEST(ExporterProcess, OnlyTheGivenExporterVariablesReachTheChild) {
  ::setenv("GPDB_DATA_SOURCE_URL", "from-the-caller", 1);
  ::setenv("SQL_EXPORTER_PASS", "secret", 1);
  ExporterOptions options = withDataSource("given", {});
  options.binary = "/bin/sh";
  options.listenOnFreePort = false;
  options.args = {"-c",
                  "printf '%s %s %s' \"$GPDB_DATA_SOURCE_URL\" \"${SQL_EXPORTER_PASS-unset}\" "
                  "\"${HOME+home}\""};
  ExporterProcess child(options);
  EXPECT_EQ(child.wait(), 0);
  ::unsetenv("GPDB_DATA_SOURCE_URL");
  ::unsetenv("SQL_EXPORTER_PASS");
  const bool home = std::getenv("HOME") != nullptr;
  EXPECT_EQ(child.stdoutText(), std::string("given unset ") + (home ? "home" : ""));
}

TEST(ExporterProcess, StopReportsTheSignalAndAMissingBinaryIsAnError) {
  ExporterProcess sleeper(shell("exec sleep 100"));
  EXPECT_EQ(sleeper.stop(SIGTERM), 128 + SIGTERM);

  ExporterOptions missing;
  missing.binary = "/nonexistent/tessellon";
  ExporterProcess child(missing);
  EXPECT_EQ(child.wait(), 127);
  EXPECT_FALSE(child.waitUntilListening());
  EXPECT_FALSE(child.get("/metrics").has_value());
}

}  // namespace
}  // namespace tessellon::testing
