/*
 * Checks what the exporter says about itself before a scrape: the families a new collector
 * announces, and the types and starting values of its own metrics. The first test goes through
 * Describe; the second samples a separate metrics object directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/collector.h"
#include "collector/exporter_metrics.h"

namespace tessellon::collector {
namespace {

// Their help texts and types are in the whole catalogue's golden file.
TEST(CollectorDescribe, AnnouncesTheFourExporterFamiliesInOrder) {
  const std::vector<std::string> want{
      "greenplum_up",
      "raderezar_irivurov_scrape_duration_second",
      "raderezar_irivurov_total_scraped",
      "raderezar_irivurov_total_error",
  };
  const auto collector = NewCollector({});
  std::vector<const metrics::Desc*> descs;
  collector->Describe(descs);
  std::vector<std::string> got;
  for (const metrics::Desc* desc : descs) {
    got.push_back(desc->fqName());
    EXPECT_TRUE(desc->labelNames().empty()) << desc->fqName();
    EXPECT_FALSE(desc->error()) << desc->fqName();
  }
  // Comparing the vectors checks spelling, number and order at once, so an added family fails here
  // too.
  EXPECT_EQ(got, want);
}

TEST(ExporterMetrics, CountersAndGaugesHaveTheirTypesAndStartAtZero) {
  const auto m = NewMetrics();
  struct Case {
    metrics::Sample sample;
    metrics::ValueType type;
  };
  // The samples are taken while the table is built, before anything has changed the metrics.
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
