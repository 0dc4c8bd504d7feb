// The manual page, the package descriptions, --help and the README name the
// same servers and the same environment variables.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/exporter_process.h"

namespace {

using tessellon::testing::ExporterOptions;
using tessellon::testing::ExporterProcess;

// A text with roff's escaped hyphens read as hyphens and every run of blanks
// and line breaks as one blank, so a phrase may wrap anywhere.
std::string flattened(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  return std::regex_replace(text, std::regex(R"([ \t\n]+)"), " ");
}

std::string sourceFile(const std::string& path) {
  const char* source = std::getenv("TESSELLON_SOURCE_DIR");
  if (source == nullptr) return "";
  std::ifstream in(std::string(source) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  return flattened(text.str());
}

std::string helpText() {
  ExporterOptions options;
  options.args = {"--help"};
  options.listenOnFreePort = false;
  ExporterProcess child(options);
  if (child.wait() != 0) return "";
  return flattened(child.stderrText());
}

TEST(DocsAgree, SameServersAndEnvironmentEverywhere) {
  struct Doc {
    std::string name;
    std::string text;
    bool namesVariables;  // the package description names none
  };
  const std::vector<Doc> docs{
      {"packaging/tessellon.1.in", sourceFile("packaging/tessellon.1.in"), true},
      {"debian/control", sourceFile("debian/control"), false},
      {"packaging/rpm/tessellon.rpmbuild", sourceFile("packaging/rpm/tessellon.rpmbuild"), false},
      {"README.md", sourceFile("README.md"), true},
      {"--help", helpText(), true},
  };
  const std::vector<std::string> variables{"GPDB_DATA_SOURCE_URL",
                                           "SQL_EXPORTER_USER",
                                           "SQL_EXPORTER_PASS",
                                           "SQL_EXPORTER_HOST",
                                           "SQL_EXPORTER_PORT",
                                           "SQL_EXPORTER_DB_NAME",
                                           "PGHOST",
                                           "PGPORT",
                                           "PGUSER",
                                           "DATA_SOURCE_NAME",
                                           "TESSELLON_ARGS"};
  for (const Doc& doc : docs) {
    SCOPED_TRACE(doc.name);
    ASSERT_FALSE(doc.text.empty()) << "not found (TESSELLON_SOURCE_DIR, TESSELLON_BINARY)";
    EXPECT_NE(doc.text.find("5, 6 and 7"), std::string::npos) << "the Greenplum majors";
    EXPECT_NE(doc.text.find("Cloudberry"), std::string::npos);
    EXPECT_EQ(doc.text.find("versions 5 and 6"), std::string::npos);
    if (!doc.namesVariables) continue;
    for (const std::string& variable : variables) {
      EXPECT_NE(doc.text.find(variable), std::string::npos) << variable;
    }
  }
}

}  // namespace
