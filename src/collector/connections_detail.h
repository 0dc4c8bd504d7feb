#pragma once

#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

// Total, idle and active sessions per database user and per client address,
// with the number of users and of addresses seen.
class connectionsDetailScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "connections_detail_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const override;
  std::span<const metrics::Desc* const> Families() const override;
};

extern const metrics::Desc totalPerUserDesc;
extern const metrics::Desc idlePerUserDesc;
extern const metrics::Desc activePerUserDesc;
extern const metrics::Desc totalCountOnlineUsersDesc;
extern const metrics::Desc totalPerClientDesc;
extern const metrics::Desc idlePerClientDesc;
extern const metrics::Desc activePerClientDesc;
extern const metrics::Desc totalCountClientDesc;

// Per user, the exporter's own session included; a row that cannot be read is
// skipped and its error returned. The count sample follows the rows unless the
// query itself failed.
MaybeError scrapeLoadByUser(sql::Handle& db, metrics::Sink& sink, Server server);
// Per client address, the exporter's own session left out; sessions without
// an address (unix socket) are reported under the empty label.
MaybeError scrapeLoadByClient(sql::Handle& db, metrics::Sink& sink, Server server);

// The statements it sends, named for the tests and benchmarks that send them
// too.
extern const std::string_view perUserSqlBelow6;
extern const std::string_view perUserSql;
extern const std::string_view perUserSqlFrom7;
extern const std::string_view perClientSqlBelow6;
extern const std::string_view perClientSql;
extern const std::string_view perClientSqlFrom7;

}  // namespace tessellon::collector
