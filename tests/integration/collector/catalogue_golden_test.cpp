// Every family of the whole catalogue, the scrapers that are off by default
// included, as one collector over all of them gathers and encodes it on each
// fixture, against a golden file (tests/support/golden.h): names, help texts,
// types, label names and the fixture's values. The families served are
// exactly those the scrapers declare, beside the exporter's own.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collector/catalogue.h"
#include "collector/collector.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/registry.h"
#include "support/connection_sources.h"
#include "support/golden.h"
#include "support/log_capture.h"
#include "support/test_cluster.h"

namespace tessellon::testing {
namespace {

// Beside the default ones: the background writer's figures move with the
// server's own activity.
std::vector<VolatileFamily> catalogueVolatileFamilies() {
  std::vector<VolatileFamily> out = defaultVolatileFamilies();
  out.push_back({"greenplum_server_bgwriter_", {}, true});
  return out;
}

std::vector<const collector::Scraper*> everyScraper(const collector::databaseSizeScraper& own) {
  std::vector<const collector::Scraper*> out;
  for (const auto& entry : collector::scraperCatalogue()) out.push_back(entry.scraper);
  return withDatabaseSize(std::move(out), own);
}

// The families the catalogue's scrapers declare, each owned by one scraper.
std::set<std::string> declaredFamilies() {
  std::set<std::string> out;
  for (const auto& entry : collector::scraperCatalogue()) {
    EXPECT_FALSE(entry.scraper->Families().empty()) << entry.scraper->Name();
    for (const metrics::Desc* desc : entry.scraper->Families()) {
      EXPECT_TRUE(out.insert(desc->fqName()).second)
          << desc->fqName() << " declared twice, again by " << entry.scraper->Name();
    }
  }
  return out;
}

struct Fixture {
  Gp gp;
  const char* file;
  const char* name;
};

class CatalogueGoldenTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(CatalogueGoldenTest, EveryFamilyMatchesTheGoldenFile) {
  const collector::ConnectionSource source = fixedSource(url(GetParam().gp));
  const collector::databaseSizeScraper databaseSize(source);
  const auto scrapers = everyScraper(databaseSize);
  ASSERT_EQ(scrapers.size(), collector::scraperCatalogue().size());
  GoldenScene scene(GetParam().gp);
  LogCapture logs;
  const auto collector = collector::NewCollector(scrapers, source);
  metrics::Registry registry;
  ASSERT_EQ(registry.registerCollector(*collector), std::nullopt);

  const metrics::Gathered gathered = registry.gather();

  for (const auto& err : gathered.errors) ADD_FAILURE() << "gathering: " << err.message;
  EXPECT_EQ(logs.at(log::Level::Error).size(), 0u) << "a scraper failed";
  std::set<std::string> served;
  std::string text;
  for (const auto& family : gathered.families) {
    served.insert(family.name());
    encode(metrics::Format::Text, family, text);
  }
  std::set<std::string> want = declaredFamilies();
  std::vector<const metrics::Desc*> exporterOwn;
  collector->Describe(exporterOwn);
  for (const metrics::Desc* desc : exporterOwn) want.insert(desc->fqName());
  EXPECT_EQ(served, want);
  expectGolden(std::string("tests/integration/collector/golden/") + GetParam().file,
               maskResponse(text, catalogueVolatileFamilies()));
}

INSTANTIATE_TEST_SUITE_P(Versions, CatalogueGoldenTest,
                         ::testing::Values(Fixture{Gp::V6, "v6.txt", "Gp6"},
                                           Fixture{Gp::V5, "v5.txt", "Gp5"},
                                           Fixture{Gp::V7, "v7.txt", "Gp7"},
                                           Fixture{Gp::Cb2, "cb2.txt", "Cb2"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessellon::testing
