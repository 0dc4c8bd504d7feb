/*
 * Reads pg_stat_activity twice per scrape, grouped by user and then by client address, and emits
 * the total, idle and active sessions of each group plus the number of groups. Both breakdowns go
 * through one shared helper and differ in statement, descriptors and query logging. The server's
 * generation picks the statement, because the view's columns and the rows it lists vary with the
 * kernel. The two reads are separate queries, so sessions that come or go in between can appear in
 * one breakdown and not in the other.
 */
#include "collector/connections_detail.h"

#include <source_location>

#include "collector/generation.h"
#include "collector/scrape.h"

namespace tessellon::collector {

// frozen: see docs/compatibility.md (the per-client help texts)
const metrics::Desc totalPerUserDesc("greenplum", "cluster", "total_connections_per_user",
                                     "Total connections of specified database user", {"usename"});
// Idle and active are counted by separate filters in the SQL; neither is worked out as total minus
// the other.
const metrics::Desc idlePerUserDesc("greenplum", "cluster", "idle_connections_per_user",
                                    "Idle connections of specified database user", {"usename"});
const metrics::Desc activePerUserDesc("greenplum", "cluster", "active_connections_per_user",
                                      "Active connections of specified database user", {"usename"});
// Has no label: a scrape gives one sample, the number of usename groups, so a user with ten
// sessions adds 1.
const metrics::Desc totalCountOnlineUsersDesc("greenplum", "cluster", "total_online_user_count",
                                              "The total online user count of greenplum database");
const metrics::Desc totalPerClientDesc("greenplum", "cluster", "total_connections_per_client",
                                       "Total connections of specified database user", {"client"});
const metrics::Desc idlePerClientDesc("greenplum", "cluster", "idle_connections_per_client",
                                      "Idle connections of specified database user", {"client"});
const metrics::Desc activePerClientDesc("greenplum", "cluster", "active_connections_per_client",
                                        "Active connections of specified database user",
                                        {"client"});
const metrics::Desc totalCountClientDesc("greenplum", "cluster", "total_client_count",
                                         "The total client count of greenplum database");

// Older clusters mark an idle session by its query text, newer ones by state.
constexpr std::string_view perUserSqlBelow6 =
    "select usename, count(*) total, count(*) filter(where current_query='<IDLE>') idle, "
    "count(*) filter(where current_query<>'<IDLE>') active from pg_stat_activity group by 1;";
// Any state other than 'active' counts as idle, 'idle in transaction' included. A NULL state
// passes neither filter and shows in the total alone: 2 active, 2 idle and 1 NULL give total 5,
// idle 2, active 2.
constexpr std::string_view perUserSql =
    "select usename, count(*) total, count(*) filter(where state<>'active') idle, count(*) "
    "filter(where state='active') active from pg_stat_activity group by 1;";
// The pid column is called procpid in this generation, so this text and the later ones cannot
// stand in for each other.
constexpr std::string_view perClientSqlBelow6 =
    "select client_addr, count(*) total, count(*) filter(where current_query='<IDLE>') idle, "
    "count(*) filter(where current_query<>'<IDLE>') active from pg_stat_activity where procpid "
    "<> pg_backend_pid() group by 1;";
// The where clause applies before the grouping, so an address whose sole session is the exporter's
// own yields no row and is not counted as a client.
constexpr std::string_view perClientSql =
    "select client_addr, count(*) total, count(*) filter(where state<>'active') idle, count(*) "
    "filter(where state='active') active from pg_stat_activity where pid <> pg_backend_pid() "
    "group by 1;";

// From PostgreSQL 10 the view lists the server's own processes as well,
// without a user or client address.
constexpr std::string_view perUserSqlFrom7 =
    "select usename, count(*) total, count(*) filter(where state<>'active') idle, count(*) "
    "filter(where state='active') active from pg_stat_activity where backend_type='client "
    "backend' group by 1;";
// Without the backend_type condition the server's own processes, which have no client address,
// would join the unix socket sessions in the NULL group. The column does not exist before
// PostgreSQL 10, so Greenplum 6 needs the text without it.
constexpr std::string_view perClientSqlFrom7 =
    "select client_addr, count(*) total, count(*) filter(where state<>'active') idle, count(*) "
    "filter(where state='active') active from pg_stat_activity where pid <> pg_backend_pid() "
    "and backend_type='client backend' group by 1;";

namespace {

// The descriptors of one breakdown, held by reference to the namespace-level constants. Callers
// fill it by position, so two swapped entries would still compile and report under each other's
// names.
struct LoadFamilies {
  const metrics::Desc& total;
  const metrics::Desc& idle;
  const metrics::Desc& active;
  // Emitted without label values, while the three above take the group's key as their one label.
  const metrics::Desc& count;
};

// One breakdown: three samples per group, then the number of groups read. A
// NULL key (a session whose role was dropped, one over the unix socket) is
// the group of the empty label value.
MaybeError scrapeLoad(sql::Handle& db, metrics::Sink& sink, const Query& query,
                      const LoadFamilies& families, std::source_location where) {
  // The location comes from the calling function; taken here it would be the same for both
  // breakdowns.
  Result<sql::Rows> rows = runQuery(db, query, {}, where);
  if (rows.error) return rows.error;
  int groups = 0;
  // Columns are bound by position, so each statement passed in must select key, total, idle and
  // active in that order.
  MaybeError err = forEachRow<sql::NullStringView, double, double, double>(
      rows.value, {.badRow = BadRow::Skip},
      [&](sql::NullStringView key, double total, double idle, double active) {
        emit(sink, {{&families.total, total}, {&families.idle, idle}, {&families.active, active}},
             {key.value});
        // Counts the rows that were read, not the groups the server found: of four groups with one
        // unreadable, nine samples go out, the count is 3 and the error is returned.
        ++groups;
      });
  // Sent even when err is set, so the count agrees with the samples before it. A result without
  // rows gives 0, whereas a failed query has already returned and gives no count.
  emit(sink, families.count, static_cast<double>(groups));
  return err;
}

}  // namespace

MaybeError scrapeLoadByUser(sql::Handle& db, metrics::Sink& sink, Server server) {
  return scrapeLoad(
      db, sink,
      {.sql = sqlFor(server, {.greenplum5 = perUserSqlBelow6,
                              .greenplum6 = perUserSql,
                              .postgres12 = perUserSqlFrom7})},
      {totalPerUserDesc, idlePerUserDesc, activePerUserDesc, totalCountOnlineUsersDesc},
      std::source_location::current());
}

// Its query text is not logged.
MaybeError scrapeLoadByClient(sql::Handle& db, metrics::Sink& sink, Server server) {
  return scrapeLoad(
      db, sink,
      {.sql = sqlFor(server, {.greenplum5 = perClientSqlBelow6,
                              .greenplum6 = perClientSql,
                              .postgres12 = perClientSqlFrom7}),
       .log = QueryLog::None},
      {totalPerClientDesc, idlePerClientDesc, activePerClientDesc, totalCountClientDesc},
      std::source_location::current());
}

MaybeError connectionsDetailScraper::Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const {
  // The version converts implicitly to Server, which derives the generation: 5 picks
  // perUserSqlBelow6, 6 picks perUserSql, 7 and above perUserSqlFrom7.
  MaybeError byUser = scrapeLoadByUser(db, sink, ver);
  // Runs whether or not the first breakdown failed, so an error by user does not cost the samples
  // by client.
  MaybeError byClient = scrapeLoadByClient(db, sink, ver);
  return combineErr({byClient, byUser});
}

std::span<const metrics::Desc* const> connectionsDetailScraper::Families() const {
  // Static because the returned span only points at the array. A descriptor newly emitted by
  // Scrape has to be added here too.
  static const metrics::Desc* const families[] = {
      &totalPerUserDesc,   &idlePerUserDesc,   &activePerUserDesc,   &totalCountOnlineUsersDesc,
      &totalPerClientDesc, &idlePerClientDesc, &activePerClientDesc, &totalCountClientDesc};
  return families;
}

}  // namespace tessellon::collector
