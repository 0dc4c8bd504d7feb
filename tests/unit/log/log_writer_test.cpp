// The process-wide logger: threshold, observer, the form chosen for the
// target, and whole lines under concurrent writers.

// GCC 12 reports a false "maybe uninitialized" inside <regex> when built with
// the sanitizers; the pragma has to come before the first include.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace tessellon::log {
namespace {

using testing::CapturedFd;
using testing::LoggerTest;

// Listed from the most to the least severe, the order that level <= threshold relies on.
constexpr Level allLevels[] = {Level::Panic, Level::Fatal, Level::Error, Level::Warn,
                               Level::Info,  Level::Debug, Level::Trace};

const std::string timePattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";

// getline drops the break and adds no empty entry after the last one, so the size is the number of
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using LogThreshold = LoggerTest;

// Runs every pair of threshold and level, 49 in all. write() has to return for Panic and Fatal
// too, or the loop would not go on. The lists are compared in order, so an entry that is delivered
// twice or out of turn fails as well.
TEST_F(LogThreshold, DropsEverythingBelowTheLevel) {
  for (Level threshold : allLevels) {
    setLevel(threshold);
    std::vector<Level> seen;
    // Set anew in each round: the lambda refers to seen, which lives for one round only.
    setObserver([&](Level level, std::string_view, std::string_view) { seen.push_back(level); });
    std::vector<Level> expected;
    for (Level level : allLevels) {
      write(level, "m");
      EXPECT_EQ(enabled(level), level <= threshold);
      if (level <= threshold) expected.push_back(level);
    }
    EXPECT_EQ(seen, expected) << levelName(threshold);
  }
}

TEST_F(LogThreshold, DefaultIsInfo) {
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Debug));
}

using LogObserver = LoggerTest;

TEST_F(LogObserver, ReceivesMessageAndCallingLine) {
  std::string message, source;
  setObserver([&](Level, std::string_view m, std::string_view s) {
    message = m;
    source = s;
  });
  // Has to stay directly above the call, as the expected line number is counted from here.
  const int line = __LINE__ + 1;
  warn("watch out");
  EXPECT_EQ(message, "watch out");
  EXPECT_EQ(source, "log_writer_test.cpp:" + std::to_string(line));
}

// info() calls the observer again from inside the observer, so a logger that held a plain mutex
// during the call would lock itself out. The comparison with "outer" ends the recursion after one
// step.
TEST_F(LogObserver, MayLogItself) {
  std::vector<std::string> seen;
  setObserver([&](Level, std::string_view m, std::string_view) {
    seen.emplace_back(m);
    if (m == "outer") info("inner");
  });
  info("outer");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

using LogOutput = LoggerTest;

TEST_F(LogOutput, TextLinesOnAFile) {
  CapturedFd file(STDERR_FILENO);
  setOutput(Output{});
  // Serves two calls, error() on the next line and info() on the one after it, so the three lines
  // must stay together.
  const int line = __LINE__ + 1;
  error("first\nsecond");
  info("");
  file.restore();
  const std::string source = "source=\"log_writer_test.cpp:";
  const std::regex expected("time=\"" + timePattern + "\" level=error msg=\"first\\\\nsecond\" " +
                            source + std::to_string(line) + "\"\n" + "time=\"" + timePattern +
                            "\" level=info " + source + std::to_string(line + 1) + "\"\n");
  EXPECT_TRUE(std::regex_match(file.text(), expected)) << file.text();
}

TEST_F(LogOutput, JsonObjectsWhenAsked) {
  CapturedFd file(STDOUT_FILENO);
  setOutput(Output{STDOUT_FILENO, true, nullptr});
  info("a&b");
  file.restore();
  const std::regex expected(
      R"(\{"level":"info","msg":"a\\u0026b","source":"log_writer_test.cpp:\d+","time":")" +
      timePattern + "\"\\}\n");
  EXPECT_TRUE(std::regex_match(file.text(), expected)) << file.text();
}

// A pseudo-terminal stands in for a real one: the logger writes to the terminal end and the test
// reads from the master. grantpt and unlockpt have to come before the terminal end is opened.
// O_NOCTTY keeps it from becoming the controlling terminal of the test process.
TEST_F(LogOutput, TerminalFormOnATerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);

  setOutput(Output{terminal, false, nullptr});
  info("on a terminal");
  std::string got(512, '\0');
  const ssize_t size = ::read(master, got.data(), got.size());
  ASSERT_GT(size, 0);
  got.resize(static_cast<std::size_t>(size));
  ::close(terminal);
  ::close(master);

  // The terminal turns the line break into \r\n.
  const std::regex expected(
      "\x1b\\[36mINFO\x1b\\[0m\\[\\d{4,}\\] on a terminal {31} \x1b\\[36msource\x1b\\[0m="
      "\"log_writer_test.cpp:\\d+\"\r?\n");
  // The message has 13 characters, so 31 blanks pad it to 44, and the fixed space before source
  // follows.
  EXPECT_TRUE(std::regex_match(got, expected)) << quote(got);
}

TEST_F(LogOutput, ConcurrentEntriesStayWhole) {
  CapturedFd file(STDERR_FILENO);
  setOutput(Output{});
  constexpr int writers = 8;
  constexpr int perWriter = 300;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([w] {
      const std::string message = "writer " + std::to_string(w) + " " + std::string(200, 'x');
      for (int i = 0; i < perWriter; ++i) info(message);
    });
  }
  // The writers must be done before standard error is put back, or late entries would miss the
  // file.
  for (auto& t : threads) t.join();
  file.restore();

  const std::regex whole(
      "time=\"" + timePattern +
      "\" level=info msg=\"writer \\d x{200}\" source=\"log_writer_test.cpp:\\d+\"");
  const auto got = lines(file.text());
  // The count, 8 * 300 = 2400, catches lost entries, and the match below catches lines that were
  // mixed or torn.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(writers * perWriter));
  for (const auto& line : got) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace tessellon::log
