// The default binary runs only the scrapers that are on: those that are off
// serve no family, even though the relations they read exist on the server.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "collector/catalogue.h"
#include "support/exporter_process.h"
#include "support/test_cluster.h"

namespace tessellon::testing {
namespace {

// The families of the scrapers that are off.
std::vector<const metrics::Desc*> offFamilies() {
  std::vector<const metrics::Desc*> out;
  for (const auto& entry : collector::scraperCatalogue()) {
    if (entry.enabled) continue;
    for (const metrics::Desc* desc : entry.scraper->Families()) out.push_back(desc);
  }
  return out;
}

// The families of a text response (its TYPE lines) and its sample lines.
struct Response {
  std::set<std::string> families;
  std::vector<std::string> samples;
};

Response parse(const std::string& body) {
  Response out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      out.families.insert(rest.substr(0, rest.find(' ')));
    } else if (!line.empty() && line[0] != '#') {
      out.samples.push_back(line);
    }
  }
  return out;
}

TEST(OffScrapers, DefaultBinaryServesNoneOfTheirFamilies) {
  // What the scrapers that are off would read is there to be read.
  for (const char* relation : {"system_now", "database_now", "memory_info", "diskspace_now",
                               "pg_catalog.pg_user", "pg_catalog.pg_stat_bgwriter"}) {
    EXPECT_NE(superExec(std::string("select count(*) from ") + relation), "0") << relation;
  }

  // The binary with its default flags, reaching the server through
  // GPDB_DATA_SOURCE_URL alone.
  ExporterProcess exporter(withDataSource(url(Gp::V6)));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.startError() << exporter.stderrText();
  const auto response = exporter.get("/metrics");
  ASSERT_TRUE(response) << "no answer from the binary";
  ASSERT_EQ(response->status, 200);
  const Response got = parse(response->body);

  // The cycle ran against the cluster, with the scrapers that are on.
  EXPECT_TRUE(got.families.contains("greenplum_up"));
  EXPECT_TRUE(got.families.contains("greenplum_node_segment_status"));
  const auto off = offFamilies();
  ASSERT_FALSE(off.empty());
  for (const metrics::Desc* desc : off) {
    EXPECT_FALSE(got.families.contains(desc->fqName())) << desc->fqName();
  }
  // Nor the background writer's error sample beside the cluster state's own.
  std::vector<std::string> state;
  for (const auto& line : got.samples) {
    if (line.starts_with("greenplum_cluster_state{")) state.push_back(line);
  }
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0],
            "greenplum_cluster_state{master=\"mdw\",standby=\"smdw\",version=\"6.20.0\"} 1");
}

}  // namespace
}  // namespace tessellon::testing
