#pragma once

#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

// How many queries the cluster has in total, running and queued, from the
// first row of database_now.
class queriesScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "queriesScraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const override;
  std::span<const metrics::Desc* const> Families() const override;
};

// greenplum_cluster_{total,running,queued}_queries, no labels.
extern const metrics::Desc totalQueriesDesc;
extern const metrics::Desc runningQueriesDesc;
extern const metrics::Desc queuedQueriesDesc;

// The statements it sends, named for the tests and benchmarks that send them
// too.
extern const std::string_view queriesSql;

}  // namespace tessellon::collector
