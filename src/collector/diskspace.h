#pragma once

#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

// Total, used and available space of every file system of every host, one
// row of diskspace_now each.
class diskScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "filesystem_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const override;
  std::span<const metrics::Desc* const> Families() const override;
};

// greenplum_node_fs_{total,used,available}_bytes, labels hostname, filesystem.
extern const metrics::Desc fsTotalDesc;
extern const metrics::Desc fsUsedDesc;
extern const metrics::Desc fsAvailableDesc;

// The statements it sends, named for the tests and benchmarks that send them
// too.
extern const std::string_view diskspaceSql;

}  // namespace tessellon::collector
