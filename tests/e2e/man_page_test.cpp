// The manual page that is installed documents every flag the binary offers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/exporter_process.h"

namespace {

using tessellon::testing::ExporterOptions;
using tessellon::testing::ExporterProcess;

// The page's source with roff's escaped hyphens ("\-") read as hyphens.
std::string manPageText() {
  const char* source = std::getenv("TESSELLON_SOURCE_DIR");
  // An unset variable and an unreadable file both give an empty string, so the caller's one check
  // for an empty page covers both.
  if (source == nullptr) return "";
  std::ifstream in(std::string(source) + "/packaging/tessellon.1.in");
  std::stringstream text;
  text << in.rdbuf();
  return std::regex_replace(text.str(), std::regex(R"(\\-)"), "-");
}

TEST(ManPage, DocumentsEveryFlagOfTheUsageText) {
  const std::string page = manPageText();
  ASSERT_FALSE(page.empty()) << "packaging/tessellon.1.in not found under TESSELLON_SOURCE_DIR";

  ExporterOptions options;
  options.args = {"--help"};
  options.listenOnFreePort = false;
  ExporterProcess child(options);
  ASSERT_EQ(child.wait(), 0);
  const std::string usage = child.stderrText();

  // "--name" and "--[no-]name" at the start of each flag's usage line.
  const std::regex flag(R"((?:^|\n)\s+(?:-\w, )?--(\[no-\])?([A-Za-z][A-Za-z0-9.-]*))");
  std::set<std::string> flags;
  for (std::sregex_iterator it(usage.begin(), usage.end(), flag), end; it != end; ++it) {
    // Group 2 holds the bare name, so a usage line with "--[no-]web.x" adds both "--web.x" and
    // "--no-web.x", and the page must name each.
    flags.insert("--" + (*it)[2].str());
    if ((*it)[1].matched) flags.insert("--no-" + (*it)[2].str());
  }
  // Without this floor, a usage layout the pattern no longer matches would leave the set empty and
  // the loop below would pass without checking a flag.
  ASSERT_GE(flags.size(), 8u) << usage;
  for (const std::string& name : flags) {
    // Dots are escaped to match literally, and the neighbours may not be name characters, so
    // "--web.x" is not found inside "--web.x.y". A flag directly followed by a full stop does not
    // count either.
    const std::regex documented("(^|[^A-Za-z0-9.-])" +
                                std::regex_replace(name, std::regex(R"(\.)"), R"(\.)") +
                                "($|[^A-Za-z0-9.-])");
    EXPECT_TRUE(std::regex_search(page, documented))
        << name << " is not documented in packaging/tessellon.1.in";
  }
}

}  // namespace
