#include "collector/connections.h"

#include "collector/generation.h"
#include "collector/scrape.h"

namespace tessellon::collector {

// frozen: see docs/compatibility.md ("scape time")
const metrics::Desc currentConnDesc("greenplum", "cluster", "total_connections",
                                    "Current connections of GreenPlum cluster at scrape time");
const metrics::Desc idleConnDesc("greenplum", "cluster", "idle_connections",
                                 "Idle connections of GreenPlum cluster at scape time");
const metrics::Desc activeConnDesc("greenplum", "cluster", "active_connections",
                                   "Active connections of GreenPlum cluster at scape time");
// Running and waiting split the active sessions further, so adding them to idle and active would
// count sessions twice.
const metrics::Desc runningConnDesc("greenplum", "cluster", "running_connections",
                                    "Running sql count of GreenPlum cluster at scape time");
const metrics::Desc queuingConnDesc("greenplum", "cluster", "waiting_connections",
                                    "Waiting sql count of GreenPlum cluster at scape time");

// Older clusters mark an idle session by its query text, newer ones by state.
constexpr std::string_view connectionsSqlBelow6 =
    "select count(*) total, count(*) filter(where current_query='<IDLE>') idle, count(*) "
    "filter(where current_query<>'<IDLE>') active, count(*) filter(where "
    "current_query<>'<IDLE>' and not waiting) running, count(*) filter(where "
    "current_query<>'<IDLE>' and waiting) waiting from pg_stat_activity where procpid <> "
    "pg_backend_pid();";
// A session in state "idle in transaction" counts as idle here. A NULL state matches neither
// filter, so it counts in the total alone: 6 idle, 3 active and 1 NULL give 10, 6 and 3.
constexpr std::string_view connectionsSql =
    "select count(*) total, count(*) filter(where state<>'active') idle, count(*) filter(where "
    "state='active') active, count(*) filter(where state='active' and not waiting) running, "
    "count(*) filter(where state='active' and waiting) waiting from pg_stat_activity where pid "
    "<> pg_backend_pid();";

// From PostgreSQL 9.6 a session waiting on a lock has the wait event type
// Lock, and from 10 the view lists the server's own processes as well. On
// Greenplum 7 a session whose statement waits for a lock on a segment shows no
// wait event on the coordinator: the segment's ungranted lock carries its
// session id. The subquery on pg_locks runs once per statement, not per row.
constexpr std::string_view connectionsSqlFrom7 =
    "select count(*) total, count(*) filter(where state<>'active') idle, count(*) filter(where "
    "state='active') active, count(*) filter(where state='active' and not waiting) running, "
    "count(*) filter(where state='active' and waiting) waiting from (select state, "
    "coalesce(wait_event_type='Lock' or sess_id in (select mppsessionid from pg_locks where not "
    "granted and gp_segment_id<>-1), false) waiting from pg_stat_activity where pid <> "
    "pg_backend_pid() and backend_type='client backend') pg_stat_activity;";

MaybeError connectionsScraper::Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const {
  double total = 0, idle = 0, active = 0, running = 0, waiting = 0;
  const Result<bool> found = readFirstRow(db,
                                          {.sql = sqlFor(ver, {.greenplum5 = connectionsSqlBelow6,
                                                               .greenplum6 = connectionsSql,
                                                               .postgres12 = connectionsSqlFrom7})},
                                          {}, std::tie(total, idle, active, running, waiting));
  if (found.error) return found.error;
  if (!found.value) return Error{"connections not found"};
  emit(sink, currentConnDesc, total);
  emit(sink, idleConnDesc, idle);
  emit(sink, activeConnDesc, active);
  emit(sink, runningConnDesc, running);
  emit(sink, queuingConnDesc, waiting);
  return std::nullopt;
}

std::span<const metrics::Desc* const> connectionsScraper::Families() const {
  static const metrics::Desc* const families[] = {&currentConnDesc, &idleConnDesc, &activeConnDesc,
                                                  &runningConnDesc, &queuingConnDesc};
  return families;
}

}  // namespace tessellon::collector
