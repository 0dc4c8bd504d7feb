#pragma once

#include <string>

#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

class clusterStateScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "cluster_state_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const override;
  std::span<const metrics::Desc* const> Families() const override;
};

// greenplum_cluster_state (stateDesc) is declared with the step mechanics in
// collector/scrape.h, since the error sample is of that family.
extern const metrics::Desc upTimeDesc;
extern const metrics::Desc syncDesc;
extern const metrics::Desc configLoadTimeDesc;

// The steps after the probe; each reads the first row of its query. On failure
// the value is the zero value.
Result<std::string> scrapeVersion(sql::Handle& db, Server server);
Result<std::string> scrapeMaster(sql::Handle& db);
Result<std::string> scrapeStandby(sql::Handle& db);
Result<double> scrapeUpTime(sql::Handle& db);
Result<double> scrapeSync(sql::Handle& db);
Result<sql::Time> scrapeConfigLoadTime(sql::Handle& db, Server server);

// The statements it sends, named for the tests and benchmarks that send them
// too.
extern const std::string_view probeSql;
extern const std::string_view versionSql;
extern const std::string_view versionSqlFrom7;
extern const std::string_view masterSql;
extern const std::string_view standbySql;
extern const std::string_view upTimeSql;
extern const std::string_view syncSql;
extern const std::string_view configLoadTimeSqlBelow6;
extern const std::string_view configLoadTimeSql;

}  // namespace tessellon::collector
