#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/collector.h"
#include "collector/exporter_metrics.h"

namespace tessellon::collector {
namespace {

TEST(CollectorDescribe, AnnouncesTheFourExporterFamiliesInOrder) {
  struct Want {
    std::string name;
    std::string help;
  };
  const std::vector<Want> want{
      {"greenplum_up", "Whether greenPlum cluster is reachable"},
      {"raderezar_irivurov_scrape_duration_second", "Elapsed of each scrape"},
      {"raderezar_irivurov_total_scraped", "Total scraped"},
      {"raderezar_irivurov_total_error", "Total error scraping"},
  };
  const auto collector = NewCollector({});
  std::vector<const metrics::Desc*> descs;
  collector->Describe(descs);
  ASSERT_EQ(descs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(descs[i]->fqName(), want[i].name) << i;
    EXPECT_EQ(descs[i]->help(), want[i].help) << i;
    EXPECT_TRUE(descs[i]->labelNames().empty()) << i;
    EXPECT_FALSE(descs[i]->error()) << i;
  }
}

TEST(ExporterMetrics, CountersAndGaugesHaveTheirTypesAndStartAtZero) {
  const auto m = NewMetrics();
  struct Case {
    metrics::Sample sample;
    metrics::ValueType type;
  };
  const std::vector<Case> cases{
      {m->totalScraped.sample(), metrics::ValueType::Counter},
      {m->totalError.sample(), metrics::ValueType::Counter},
      {m->scrapeDuration.sample(), metrics::ValueType::Gauge},
      {m->greenPlumUp.sample(), metrics::ValueType::Gauge},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sample.type, c.type) << c.sample.desc->fqName();
    EXPECT_EQ(c.sample.value, 0) << c.sample.desc->fqName();
  }
}

}  // namespace
}  // namespace tessellon::collector
