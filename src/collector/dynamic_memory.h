#pragma once

#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

// Dynamic memory used by and still available to queries, in MB, of the one
// host of memory_info whose name sorts last.
class dynamicMemoryScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "dynamic_mem_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const override;
  std::span<const metrics::Desc* const> Families() const override;
};

// greenplum_node_dynamic_memory_{used,available}_mb, label hostname.
extern const metrics::Desc dynamicMemUsedDesc;
extern const metrics::Desc dynamicMemAvailableDesc;

// The statements it sends, named for the tests and benchmarks that send them
// too.
extern const std::string_view dynamicMemorySql;

}  // namespace tessellon::collector
