#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "collector/dsn.h"
#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

class databaseSizeScraper final : public Scraper {
 public:
  // The source is the collector's, so the per-database connections reach the
  // server of the shared handle.
  explicit databaseSizeScraper(ConnectionSource source = environmentSource())
      : source(std::move(source)) {}
  std::string_view Name() const override { return "database_size_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const override;
  std::span<const metrics::Desc* const> Families() const override;

 private:
  ConnectionSource source;
};

extern const metrics::Desc databaseSizeDesc;
extern const metrics::Desc tablesCountDesc;
extern const metrics::Desc hitCacheRateDesc;
extern const metrics::Desc txCommitRateDesc;

// Counts the user tables of one database over a connection of its own, made
// with the source's settings and only the database name changed, within the
// deadline of the cycle, when it has one.
Result<double> queryTablesCount(const ConnectionSource& source, std::string_view dbname,
                                const std::optional<Deadline>& deadline = std::nullopt);

// Each emits its one cluster-wide rate; a NULL rate reads as 0.
MaybeError queryHitCacheRate(sql::Handle& db, metrics::Sink& sink);
MaybeError queryTxCommitRate(sql::Handle& db, metrics::Sink& sink);

// The statements it sends, named for the tests and benchmarks that send them
// too.
extern const std::string_view sizesSql;
extern const std::string_view tablesCountSql;
extern const std::string_view hitCacheRateSql;
extern const std::string_view txCommitRateSql;

}  // namespace tessellon::collector
