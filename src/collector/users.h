#pragma once

#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

// Every account name of the cluster, and how many there are.
class usersScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "users_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const override;
  std::span<const metrics::Desc* const> Families() const override;
};

// greenplum_server_users_name_list, label username; always 1.
extern const metrics::Desc usersNameDesc;
// greenplum_server_users_total_count, the number of names reported.
extern const metrics::Desc usersCountDesc;

// The statements it sends, named for the tests and benchmarks that send them
// too.
extern const std::string_view usersSql;

}  // namespace tessellon::collector
