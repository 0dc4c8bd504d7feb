#pragma once

#include <string_view>

#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

// The connection slots left to roles that are not superusers.
class maxConnScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "max_connection_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const override;
  std::span<const metrics::Desc* const> Families() const override;
};

// greenplum_cluster_max_connections, no labels.
extern const metrics::Desc maxConnDesc;

// Runs a SHOW statement and reads its one value as a number; 0 with the error
// when the statement fails, yields no row ("<statement> not found") or the
// value is not a number.
Result<double> showConnections(sql::Handle& db, std::string_view statement);

// The scrape over the two statements: the first one's value less the second
// one's. A failing first statement is returned and nothing is emitted; a
// failing second one is logged as a warning and counts as 0.
MaybeError reportMaxConnections(sql::Handle& db, metrics::Sink& sink, std::string_view maxStatement,
                                std::string_view reservedStatement);

// The statements it sends, named for the tests and benchmarks that send them
// too.
extern const std::string_view maxConnectionsSql;
extern const std::string_view reservedConnectionsSql;

}  // namespace tessellon::collector
