#pragma once

// The mechanics every scrape step shares: run a query with its optional
// deadline and debug line, read the rows into typed holders under the step's
// policy (stop or skip at a bad row, what the step reports itself when it
// fails), report a stream that broke off, push samples with label values made
// valid UTF-8. Rows are closed on every path.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/combine_err.h"
#include "platform/metrics/metrics.h"
#include "platform/sql/sql.h"

namespace tessellon::collector {

// When the query text is written to the debug log relative to running it.
enum class QueryLog { BeforeQuery, AfterQuery, None };

struct Query {
  std::string_view sql;
  std::string_view logPrefix = "Query Database: ";
  QueryLog log = QueryLog::AfterQuery;
  std::optional<std::chrono::milliseconds> deadline = std::nullopt;
};

// What a row that fails to read does to its step.
enum class BadRow {
  Stop,  // the step ends with that error; later rows are not read
  Skip,  // the error is kept, the row emits nothing, the next row is read
};

// What a failing step reports itself, beside returning its error. Most steps
// report nothing and leave the error to the collector's log.
struct Report {
  // "get metrics for scraper, error:<message>" at error level, naming the
  // scraper's file and line.
  bool errorLog = false;
  // The sink that gets the error sample: greenplum_cluster_state 0 with its
  // three labels empty, which tells that the cluster did not answer.
  metrics::Sink* errorSample = nullptr;
};

// How a step treats its failures.
struct Policy {
  BadRow badRow = BadRow::Stop;
  Report onQueryFailure = {};
  // A row that does not read, or the stream breaking off.
  Report onRowFailure = {};
};

// greenplum_cluster_state, labels version, master, standby. The error sample
// is of this family, so the descriptor lives here, with the mechanics that
// push it, rather than with the cluster state scraper that also reports it.
extern const metrics::Desc stateDesc;

// Pushes the error sample into sink.
void pushErrorSample(metrics::Sink& sink);

// Makes the report for err, when there is one, and hands err back.
MaybeError reported(MaybeError err, const Report& report,
                    std::source_location where = std::source_location::current());

// Runs the query on db, logging "<logPrefix><sql>" at debug level, and makes
// the report of a failed query. The log lines name the calling scraper's file
// and line.
Result<sql::Rows> runQuery(sql::Handle& db, const Query& query, const Report& onFailure = {},
                           std::source_location where = std::source_location::current());

// Reads every row into fresh holders of the given types and calls onRow with
// them. Returns the row errors (Stop: the first; Skip: all, joined) followed by
// the error that ended the stream early, if any, reported as the policy says.
// Closes the rows.
template <class... Holders, class OnRow>
MaybeError forEachRow(sql::Rows& rows, const Policy& policy, OnRow&& onRow,
                      std::source_location where = std::source_location::current()) {
  std::vector<MaybeError> errs;
  while (rows.next()) {
    std::tuple<Holders...> holders;
    MaybeError err = std::apply([&](auto&... h) { return rows.scan(h...); }, holders);
    if (err) {
      errs.push_back(std::move(err));
      if (policy.badRow == BadRow::Stop) {
        rows.close();
        return reported(combineErr(errs), policy.onRowFailure, where);
      }
      continue;
    }
    std::apply(onRow, holders);
  }
  errs.push_back(rows.err());
  rows.close();
  return reported(combineErr(errs), policy.onRowFailure, where);
}

// Runs the query and reads its rows as above; a failed query returns its
// error and calls onRow for nothing.
template <class... Holders, class OnRow>
MaybeError forEachRow(sql::Handle& db, const Query& query, const Policy& policy, OnRow&& onRow,
                      std::source_location where = std::source_location::current()) {
  Result<sql::Rows> rows = runQuery(db, query, policy.onQueryFailure, where);
  if (rows.error) return rows.error;
  return forEachRow<Holders...>(rows.value, policy, std::forward<OnRow>(onRow), where);
}

// Reads the first row into the holders; further rows are ignored. Gives
// whether there was a row, or the error of a row that did not read or of a
// stream that broke off before its first row. Closes the rows.
template <class... Holders>
Result<bool> readFirstRow(sql::Rows& rows, Holders&... holders) {
  Result<bool> found;
  if (rows.next()) {
    found.value = true;
    found.error = rows.scan(holders...);
  } else {
    found.error = rows.err();
  }
  rows.close();
  return found;
}

// A single-row step: runs the query and reads its first row into the
// holders, reporting failures as the policy says.
template <class... Holders>
Result<bool> readFirstRow(sql::Handle& db, const Query& query, const Policy& policy,
                          std::tuple<Holders&...> holders,
                          std::source_location where = std::source_location::current()) {
  Result<sql::Rows> rows = runQuery(db, query, policy.onQueryFailure, where);
  if (rows.error) return {false, rows.error};
  Result<bool> found =
      std::apply([&](auto&... h) { return readFirstRow(rows.value, h...); }, holders);
  found.error = reported(std::move(found.error), policy.onRowFailure, where);
  return found;
}

// A single-value step: runs the query and reads the first column of its
// first row; no row gives `notFound`, or no error when `notFound` is empty.
// On any failure the value is T's zero value.
template <class T>
Result<T> queryValue(sql::Handle& db, const Query& query, std::string_view notFound,
                     const Policy& policy = {},
                     std::source_location where = std::source_location::current()) {
  Result<T> out;
  const Result<bool> found = readFirstRow(db, query, policy, std::tie(out.value), where);
  out.error = found.error;
  if (!out.error && !found.value && !notFound.empty()) out.error = Error{std::string(notFound)};
  if (out.error) out.value = T{};
  return out;
}

// Builds a sample of desc and pushes it into sink. Label values from the
// database that are not valid UTF-8 are repaired first, so the row is still
// reported. The values are only read during the call: views into the current
// row will do.
void emit(metrics::Sink& sink, const metrics::Desc& desc, double value,
          std::initializer_list<std::string_view> labelValues = {},
          metrics::ValueType type = metrics::ValueType::Gauge);

using metrics::Reading;

// Pushes one sample per reading, in order, all with the same label values,
// which are repaired once for all of them.
void emit(metrics::Sink& sink, std::initializer_list<Reading> readings,
          std::initializer_list<std::string_view> labelValues,
          metrics::ValueType type = metrics::ValueType::Gauge);

// Whole seconds since the Unix epoch, the fraction dropped.
double unixSeconds(sql::Time time);

}  // namespace tessellon::collector
