#pragma once

#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

// Memory, swap, CPU, load, disk and network figures of every host, one row of
// system_now each, reported as they stand.
class systemScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "systemScraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const override;
  std::span<const metrics::Desc* const> Families() const override;
};

// greenplum_node_*, each with the label hostname.
extern const metrics::Desc memTotalDesc;
extern const metrics::Desc memUsedDesc;
extern const metrics::Desc memActualUsedDesc;
extern const metrics::Desc memActualFreeDesc;
extern const metrics::Desc swapTotalDesc;
extern const metrics::Desc swapUsedDesc;
extern const metrics::Desc swapPageInDesc;
extern const metrics::Desc swapPageOutDesc;
extern const metrics::Desc cpuUserDesc;
extern const metrics::Desc cpuSysDesc;
extern const metrics::Desc cpuIdleDesc;
extern const metrics::Desc cpuAvg1mDesc;
extern const metrics::Desc cpuAvg5mDesc;
extern const metrics::Desc cpuAvg15mDesc;
extern const metrics::Desc diskRoDesc;
extern const metrics::Desc diskWoDesc;
extern const metrics::Desc diskRbDesc;
extern const metrics::Desc diskWbDesc;
extern const metrics::Desc netRpDesc;
extern const metrics::Desc netWpDesc;
extern const metrics::Desc netRbDesc;
extern const metrics::Desc netWbDesc;

// The statements it sends, named for the tests and benchmarks that send them
// too.
extern const std::string_view systemSql;

}  // namespace tessellon::collector
