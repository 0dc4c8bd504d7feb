/*
 * Turns the first row of database_now into three unlabelled gauges with a single query. The row is
 * read whole before the first sample is pushed, so a failed query, an unreadable row or an empty
 * result leaves none of the three in the sink.
 */
#include "collector/queries.h"

#include <string>

#include "collector/scrape.h"

namespace tessellon::collector {

const metrics::Desc totalQueriesDesc(
    "greenplum", "cluster", "total_queries",
    "The total number of queries in Greenplum Database at data collection time");
const metrics::Desc runningQueriesDesc(
    "greenplum", "cluster", "running_queries",
    "The number of active queries running at data collection time");
const metrics::Desc queuedQueriesDesc(
    "greenplum", "cluster", "queued_queries",
    "The number of queries waiting in a resource group or resource queue");

// Columns are bound by position, so they have to arrive as collection time, total, running,
// queued.
constexpr std::string_view queriesSql = "select * from database_now;";

MaybeError queriesScraper::Scrape(sql::Handle& db, metrics::Sink& sink, int) const {
  // The collection time is read (and must not be NULL) but not reported; a
  // NULL count reads as 0.
  std::string cTime;
  sql::NullFloat64 total, running, queued;
  const Result<bool> found =
      readFirstRow(db, {.sql = queriesSql}, {}, std::tie(cTime, total, running, queued));
  if (found.error) return found.error;
  // readFirstRow gives false without an error when there is no row; it becomes one here, so an
  // empty result is not served as three zeros.
  if (!found.value) return Error{"queries info not found"};
  emit(sink, totalQueriesDesc, total.value);
  emit(sink, runningQueriesDesc, running.value);
  emit(sink, queuedQueriesDesc, queued.value);
  return std::nullopt;
}

std::span<const metrics::Desc* const> queriesScraper::Families() const {
  static const metrics::Desc* const families[] = {&totalQueriesDesc, &runningQueriesDesc,
                                                  &queuedQueriesDesc};
  return families;
}

}  // namespace tessellon::collector
