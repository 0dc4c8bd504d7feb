#pragma once

#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

// How many sessions the master serves, split into idle and active, and the
// active ones into running and waiting.
class connectionsScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "connections_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const override;
  std::span<const metrics::Desc* const> Families() const override;
};

extern const metrics::Desc currentConnDesc;
extern const metrics::Desc idleConnDesc;
extern const metrics::Desc activeConnDesc;
extern const metrics::Desc runningConnDesc;
extern const metrics::Desc queuingConnDesc;

// The statements it sends, named for the tests and benchmarks that send them
// too.
extern const std::string_view connectionsSqlBelow6;
extern const std::string_view connectionsSql;
extern const std::string_view connectionsSqlFrom7;

}  // namespace tessellon::collector
