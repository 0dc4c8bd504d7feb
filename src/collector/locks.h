#pragma once

#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

// The locks other sessions hold or wait for, one sample per group of like
// locks of one session, valued with the session's earliest start.
class locksScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "locks_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const override;
  std::span<const metrics::Desc* const> Families() const override;
};

// greenplum_server_locks_table_detail, labels pid, datname, usename, locktype,
// mode, application_name, state, lock_satus, query.
extern const metrics::Desc locksDesc;

// The statements it sends, named for the tests and benchmarks that send them
// too.
extern const std::string_view locksSqlBelow6;
extern const std::string_view locksSql;
extern const std::string_view locksSqlFrom7;

}  // namespace tessellon::collector
