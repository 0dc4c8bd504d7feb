#include "collector/cluster_state.h"

#include <cstdint>

#include "collector/generation.h"
#include "collector/scrape.h"

namespace tessellon::collector {

// frozen: see docs/compatibility.md
const metrics::Desc upTimeDesc(
    "greenplum", "cluster", "uptime",
    "Duration that the GreenPlum database have been started since last up in second");
const metrics::Desc syncDesc("greenplum", "cluster", "sync",
                             "Whether the GreenPlum master node is synchronizing to standby");
const metrics::Desc configLoadTimeDesc("greenplum", "cluster", "config_last_load_time_seconds",
                                       "Timestamp of the last configuration reload");

// Touches every segment: fails when any of them does not answer.
constexpr std::string_view probeSql = "SELECT count(1) from gp_dist_random('gp_id')";
constexpr std::string_view versionSql =
    R"(select (select regexp_matches((select (select regexp_matches((select version()), 'Greenplum Database \d{1,}\.\d{1,}\.\d{1,}'))[1] as version), '\d{1,}\.\d{1,}\.\d{1,}'))[1];)";
// Greenplum 7 and later print "Greenplum Database X.Y.Z" as well; Cloudberry
// prints its own name.
constexpr std::string_view versionSqlFrom7 =
    R"(select (select regexp_matches((select version()), '(?:Greenplum Database|Cloudberry Database|Apache Cloudberry) (\d{1,}\.\d{1,}\.\d{1,})'))[1];)";
constexpr std::string_view masterSql =
    "SELECT hostname from gp_segment_configuration where content=-1 and role='p'";
constexpr std::string_view standbySql =
    "SELECT hostname from gp_segment_configuration where content=-1 and role='m'";
constexpr std::string_view upTimeSql =
    "select extract(epoch from now() - pg_postmaster_start_time())";
constexpr std::string_view syncSql =
    "SELECT count(*) from pg_stat_replication where state='streaming'";
// frozen: see docs/compatibility.md (the fixed time)
// Older clusters report a fixed load time.
constexpr std::string_view configLoadTimeSqlBelow6 =
    "select '2020-06-16 22:09:47.078+08'::timestamp as pg_conf_load_time; ";
constexpr std::string_view configLoadTimeSql = "SELECT pg_conf_load_time() ";

// frozen: see docs/compatibility.md (log prefixes and step errors)
Result<std::string> scrapeVersion(sql::Handle& db, Server server) {
  return queryValue<std::string>(db,
                                 {.sql = sqlFor(server, {.greenplum5 = versionSql,
                                                         .greenplum6 = versionSql,
                                                         .postgres12 = versionSqlFrom7}),
                                  .logPrefix = "Query Database Version: "},
                                 "greenPlum version not found");
}

Result<std::string> scrapeMaster(sql::Handle& db) {
  return queryValue<std::string>(db,
                                 {.sql = masterSql, .logPrefix = "Query Database Master Name: "},
                                 "hostname for master node not found");
}

// A cluster without standby is not an error: the name stays empty.
Result<std::string> scrapeStandby(sql::Handle& db) {
  return queryValue<std::string>(
      db, {.sql = standbySql, .logPrefix = "Query Database Standby Name: "}, "");
}

Result<double> scrapeUpTime(sql::Handle& db) {
  return queryValue<double>(db, {.sql = upTimeSql, .logPrefix = "Query Database Up Time: "},
                            "start time of greenPlum not found",
                            {.onQueryFailure = {.errorLog = true}});
}

Result<double> scrapeSync(sql::Handle& db) {
  return queryValue<double>(db, {.sql = syncSql, .logPrefix = "Query Database Sync : "},
                            "greenPlum sync status not found");
}

Result<sql::Time> scrapeConfigLoadTime(sql::Handle& db, Server server) {
  return queryValue<sql::Time>(db,
                               {.sql = sqlFor(server, {.greenplum5 = configLoadTimeSqlBelow6,
                                                       .greenplum6 = configLoadTimeSql}),
                                .logPrefix = "Query Database Config load Time : "},
                               "greenPlum Config last load time not found");
}

MaybeError clusterStateScraper::Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const {
  // The probe's failure, in the query or in its rows, is the whole answer.
  const Report probeFailure{.errorLog = true, .errorSample = &sink};
  if (MaybeError probeErr = forEachRow<std::int64_t>(
          db, {.sql = probeSql},
          {.badRow = BadRow::Stop, .onQueryFailure = probeFailure, .onRowFailure = probeFailure},
          [](std::int64_t) {})) {
    return probeErr;
  }

  const auto version = scrapeVersion(db, ver);
  const auto master = scrapeMaster(db);
  const auto standby = scrapeStandby(db);
  const auto upTime = scrapeUpTime(db);
  const auto sync = scrapeSync(db);
  const auto loadTime = scrapeConfigLoadTime(db, ver);

  // A failed label step leaves its label empty; a failed value step leaves
  // its sample out rather than reporting a made-up 0 or year-1 time.
  emit(sink, stateDesc, 1, {version.value, master.value, standby.value});
  if (upTime.ok()) emit(sink, upTimeDesc, upTime.value);
  if (sync.ok()) emit(sink, syncDesc, sync.value);
  if (loadTime.ok()) emit(sink, configLoadTimeDesc, unixSeconds(loadTime.value));

  return combineErr(
      {master.error, version.error, upTime.error, sync.error, standby.error, loadTime.error});
}

std::span<const metrics::Desc* const> clusterStateScraper::Families() const {
  static const metrics::Desc* const families[] = {&stateDesc, &upTimeDesc, &syncDesc,
                                                  &configLoadTimeDesc};
  return families;
}

}  // namespace tessellon::collector
