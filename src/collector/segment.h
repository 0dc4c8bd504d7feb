#pragma once

#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

class segmentScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "segment_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const override;
  std::span<const metrics::Desc* const> Families() const override;
};

extern const metrics::Desc statusDesc;
extern const metrics::Desc roleDesc;
extern const metrics::Desc modeDesc;
extern const metrics::Desc segmentDiskFreeSizeDesc;

// The two steps of the segment scraper.
MaybeError scrapeSegmentConfig(sql::Handle& db, metrics::Sink& sink, Server server);
MaybeError scrapeSegmentDiskFree(sql::Handle& db, metrics::Sink& sink);

// The statements it sends, named for the tests and benchmarks that send them
// too.
extern const std::string_view segmentConfigSqlBelow6;
extern const std::string_view segmentConfigSql;
extern const std::string_view segmentDiskFreeSql;

}  // namespace tessellon::collector
