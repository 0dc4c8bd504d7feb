#include "collector/locks.h"

#include <cstdint>
#include <string>

#include "collector/generation.h"
#include "collector/scrape.h"

namespace tessellon::collector {

// frozen: see docs/compatibility.md (lock_satus, "unkown")
const metrics::Desc locksDesc("greenplum", "server", "locks_table_detail",
                              "Table locks detail for greenplum database",
                              {"pid", "datname", "usename", "locktype", "mode", "application_name",
                               "state", "lock_satus", "query"});

// Older clusters have no session state and name the pid and query columns
// differently.
constexpr std::string_view locksSqlBelow6 =
    "SELECT pg_locks.pid , pg_database.datname , pg_stat_activity.usename , locktype , mode , "
    "pg_stat_activity.application_name , 'unkown' as state , CASE WHEN granted='f' THEN "
    "'wait_lock' WHEN granted='t' THEN 'get_lock' END lock_satus , "
    "pg_stat_activity.current_query , least(query_start,xact_start) start_time , count(*)::float "
    "FROM pg_locks JOIN pg_database ON pg_locks.database=pg_database.oid JOIN pg_stat_activity "
    "on pg_locks.pid=pg_stat_activity.procpid WHERE NOT pg_locks.pid=pg_backend_pid() AND "
    "pg_stat_activity.application_name<>'pg_statsinfod' GROUP BY pg_locks.pid, "
    "pg_database.datname,pg_stat_activity.usename, locktype, mode, "
    "pg_stat_activity.application_name, state , lock_satus ,pg_stat_activity.current_query, "
    "start_time ORDER BY start_time";
// Leaving out pg_backend_pid() keeps the scrape's own locks out of the result. The inner join on
// pg_database drops locks tied to no single database, such as those on transaction ids. The
// relation is not selected, so a session with the same mode on three tables gives one row with a
// count of 3. PostgreSQL's least() skips NULLs: a query start of 10:05 and a transaction start of
// 10:00 give 10:00, and without a transaction 10:05.
constexpr std::string_view locksSql =
    "SELECT pg_locks.pid , pg_database.datname , pg_stat_activity.usename , locktype , mode , "
    "pg_stat_activity.application_name , state , CASE WHEN granted='f' THEN 'wait_lock' WHEN "
    "granted='t' THEN 'get_lock' END lock_satus , pg_stat_activity.query , "
    "least(query_start,xact_start) start_time , count(*)::float FROM pg_locks JOIN pg_database "
    "ON pg_locks.database=pg_database.oid JOIN pg_stat_activity on "
    "pg_locks.pid=pg_stat_activity.pid WHERE NOT pg_locks.pid=pg_backend_pid() AND "
    "pg_stat_activity.application_name<>'pg_statsinfod' GROUP BY pg_locks.pid, "
    "pg_database.datname,pg_stat_activity.usename, locktype, mode, "
    "pg_stat_activity.application_name, state , lock_satus ,pg_stat_activity.query, start_time "
    "ORDER BY start_time";

// From Greenplum 7 the view holds every segment's locks too. A segment's row
// belongs to the coordinator session whose session id it carries, never to
// the coordinator process that happens to share its pid; it is reported under
// that session's pid. Waits are served even for locks outside any database
// (a transaction id: how a row lock is waited for on a segment), under the
// session's database; held locks stay those in a database, as before.
constexpr std::string_view locksSqlFrom7 =
    "SELECT pg_stat_activity.pid , coalesce(pg_database.datname,pg_stat_activity.datname) "
    "datname , pg_stat_activity.usename , locktype , mode , pg_stat_activity.application_name , "
    "state , CASE WHEN granted='f' THEN 'wait_lock' WHEN granted='t' THEN 'get_lock' END "
    "lock_satus , pg_stat_activity.query , least(query_start,xact_start) start_time , "
    "count(*)::float FROM (SELECT CASE WHEN l.gp_segment_id=-1 THEN l.pid ELSE dispatcher.pid END "
    "session_pid , l.database , l.locktype , l.mode , l.granted FROM pg_locks l LEFT JOIN "
    "pg_stat_activity dispatcher ON l.gp_segment_id<>-1 AND l.mppsessionid=dispatcher.sess_id "
    "AND dispatcher.backend_type='client backend') pg_locks JOIN pg_stat_activity ON "
    "pg_locks.session_pid=pg_stat_activity.pid LEFT JOIN pg_database ON "
    "pg_locks.database=pg_database.oid WHERE NOT pg_stat_activity.pid=pg_backend_pid() AND "
    "pg_stat_activity.application_name<>'pg_statsinfod' AND (pg_database.oid IS NOT NULL OR NOT "
    "granted) GROUP BY pg_stat_activity.pid, "
    "coalesce(pg_database.datname,pg_stat_activity.datname),pg_stat_activity.usename, locktype, "
    "mode, pg_stat_activity.application_name, state , lock_satus ,pg_stat_activity.query, "
    "start_time ORDER BY start_time";

namespace {

using std::string;

}  // namespace

MaybeError locksScraper::Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const {
  const Report ownFailure{.errorLog = true};
  // The group's size (last column) is read but reported nowhere. A session
  // without a user (its role dropped, an autovacuum worker) is served with
  // an empty user name.
  return forEachRow<string, string, sql::NullString, string, string, string, string, string, string,
                    sql::Time, std::int64_t>(
      db,
      {.sql = sqlFor(
           ver,
           {.greenplum5 = locksSqlBelow6, .greenplum6 = locksSql, .postgres12 = locksSqlFrom7})},
      {.badRow = BadRow::Stop, .onQueryFailure = ownFailure, .onRowFailure = ownFailure},
      [&](string& pid, string& datname, sql::NullString& usename, string& locktype, string& mode,
          string& application, string& state, string& lockStatus, string& query,
          sql::Time startTime, std::int64_t) {
        emit(sink, locksDesc, unixSeconds(startTime),
             {std::move(pid), std::move(datname), std::move(usename.value), std::move(locktype),
              std::move(mode), std::move(application), std::move(state), std::move(lockStatus),
              std::move(query)});
      });
}

std::span<const metrics::Desc* const> locksScraper::Families() const {
  static const metrics::Desc* const families[] = {&locksDesc};
  return families;
}

}  // namespace tessellon::collector
