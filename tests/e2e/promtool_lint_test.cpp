// promtool's lint of the binary's default response. A few of the exporter's
// established names break Prometheus naming conventions; those give exactly the
// seven notes below, and any other note (a new family with a bad name or help,
// a malformed line) fails the test. The names stay as they are: operators'
// queries depend on them.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/command.h"
#include "support/exporter_process.h"
#include "support/files.h"
#include "support/test_cluster.h"

namespace tessellon::testing {
namespace {

const std::set<std::string> knownNotes = {
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): each note is one text over two lines
    "greenplum_cluster_total_client_count non-histogram and non-summary metrics should not have "
    "\"_count\" suffix",
    "greenplum_cluster_total_online_user_count non-histogram and non-summary metrics should not "
    "have \"_count\" suffix",
    "greenplum_node_database_table_total_count non-histogram and non-summary metrics should not "
    "have \"_count\" suffix",
    "greenplum_node_database_name_mb_size metric names should not contain abbreviated units",
    "greenplum_node_segment_disk_free_gb_size metric names should not contain abbreviated units",
    "raderezar_irivurov_total_error counter metrics should have \"_total\" suffix",
    "raderezar_irivurov_total_scraped counter metrics should have \"_total\" suffix",
};

std::multiset<std::string> lines(const std::string& text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

class PromtoolLintTest : public ::testing::TestWithParam<Gp> {};

TEST_P(PromtoolLintTest, DefaultResponseHasExactlyTheKnownNotes) {
  const std::string promtool = toolPath("TESSELLON_PROMTOOL");
  ASSERT_FALSE(promtool.empty()) << "promtool was not found by the build: scripts/install-deps";
  ExporterProcess exporter(withDataSource(url(GetParam())));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.startError() << exporter.stderrText();
  const auto response = exporter.get("/metrics");
  ASSERT_TRUE(response) << "no answer from the binary:\n" << exporter.stderrText();
  ASSERT_EQ(response->status, 200);
  // The families the notes are about were served, so each note is expected.
  ASSERT_NE(response->body.find("\ngreenplum_up 1\n"), std::string::npos) << response->body;

  const CommandResult lint = runCommand({promtool, "check", "metrics"}, response->body);
  ASSERT_TRUE(lint.error.empty()) << lint.error;
  const std::multiset<std::string> want(knownNotes.begin(), knownNotes.end());
  EXPECT_EQ(lines(lint.out + lint.err), want) << lint.out << lint.err;
  // 3: lint problems only; a response promtool cannot parse gives 1.
  EXPECT_EQ(lint.exitCode, 3) << lint.out << lint.err;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PromtoolLintTest,
                         ::testing::Values(Gp::V6, Gp::V5, Gp::V7, Gp::Cb2),
                         [](const auto& info) -> std::string {
                           switch (info.param) {
                             case Gp::V6:
                               return "V6";
                             case Gp::V5:
                               return "V5";
                             case Gp::V7:
                               return "V7";
                             case Gp::Cb2:
                               break;
                           }
                           return "Cb2";
                         });

}  // namespace
}  // namespace tessellon::testing
