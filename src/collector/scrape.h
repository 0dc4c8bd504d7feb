#pragma once

// The mechanics every scrape step shares: choose the SQL by major version, run
// it with its optional deadline and debug line, read the rows into typed
// holders with a stop or skip policy, report a stream that broke off, push
// samples with label values made valid UTF-8. Rows are closed on every path.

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

// Below major version 6 a scraper runs the older SQL variant.
inline std::string_view byVersion(int ver, std::string_view below6, std::string_view from6) {
  return ver < 6 ? below6 : from6;
}

// When the query text is written to the debug log relative to running it.
enum class QueryLog { BeforeQuery, AfterQuery, None };

struct Query {
  std::string_view sql;
  std::string_view logPrefix = "Query Database: ";
  QueryLog log = QueryLog::AfterQuery;
  std::optional<std::chrono::milliseconds> deadline = std::nullopt;
  // Also log a failed query with logScrapeError, for the steps that report
  // their own failure.
  bool logFailure = false;
};

// Runs the query on db, logging "<logPrefix><sql>" at debug level. The log
// lines name the calling scraper's file and line.
Result<sql::Rows> runQuery(sql::Handle& db, const Query& query,
                           std::source_location where = std::source_location::current());

// Logs "get metrics for scraper, error:<message>" at error level, for the
// steps that report their own failure.
void logScrapeError(const Error& err, std::source_location where = std::source_location::current());

// What a row that fails to read does to its step.
enum class BadRow {
  Stop,  // the step ends with that error; later rows are not read
  Skip,  // the error is kept, the row emits nothing, the next row is read
};

// Reads every row into fresh holders of the given types and calls onRow with
// them. Returns the row errors (Stop: the first; Skip: all, joined) followed by
// the error that ended the stream early, if any. Closes the rows.
template <class... Holders, class OnRow>
MaybeError forEachRow(sql::Rows& rows, BadRow policy, OnRow&& onRow) {
  std::vector<MaybeError> errs;
  while (rows.next()) {
    std::tuple<Holders...> holders;
    MaybeError err = std::apply([&](auto&... h) { return rows.scan(h...); }, holders);
    if (err) {
      errs.push_back(std::move(err));
      if (policy == BadRow::Stop) {
        rows.close();
        return combineErr(errs);
      }
      continue;
    }
    std::apply(onRow, holders);
  }
  errs.push_back(rows.err());
  rows.close();
  return combineErr(errs);
}

// Runs the query and reads its rows as above; a failed query returns its
// error and calls onRow for nothing.
template <class... Holders, class OnRow>
MaybeError forEachRow(sql::Handle& db, const Query& query, BadRow policy, OnRow&& onRow,
                      std::source_location where = std::source_location::current()) {
  Result<sql::Rows> rows = runQuery(db, query, where);
  if (rows.error) return rows.error;
  return forEachRow<Holders...>(rows.value, policy, std::forward<OnRow>(onRow));
}

// Reads the first row into the holders; further rows are ignored. No row
// gives `notFound`, or no error when `notFound` is empty; a stream that broke
// off before its first row gives the stream's error. Closes the rows.
template <class... Holders>
MaybeError readFirstRow(sql::Rows& rows, std::string_view notFound, Holders&... holders) {
  MaybeError err;
  if (rows.next()) {
    err = rows.scan(holders...);
  } else if (rows.err()) {
    err = rows.err();
  } else if (!notFound.empty()) {
    err = Error{std::string(notFound)};
  }
  rows.close();
  return err;
}

// A single-value step: runs the query and reads the first column of its
// first row. On any failure the value is T's zero value.
template <class T>
Result<T> queryValue(sql::Handle& db, const Query& query, std::string_view notFound,
                     std::source_location where = std::source_location::current()) {
  Result<sql::Rows> rows = runQuery(db, query, where);
  if (rows.error) return {T{}, rows.error};
  Result<T> out;
  out.error = readFirstRow(rows.value, notFound, out.value);
  if (out.error) out.value = T{};
  return out;
}

// Builds a sample of desc and pushes it into ch. Label values from the
// database that are not valid UTF-8 are repaired first, so the row is still
// reported. The values are only read during the call: views into the current
// row will do.
void emit(metrics::Sink& ch, const metrics::Desc& desc, double value,
          std::initializer_list<std::string_view> labelValues = {},
          metrics::ValueType type = metrics::ValueType::Gauge);

// One value of a row: the descriptor and the value of its sample.
struct Reading {
  const metrics::Desc* desc;
  double value;
};

// Pushes one sample per reading, in order, all with the same label values,
// which are repaired once for all of them.
void emit(metrics::Sink& ch, std::initializer_list<Reading> readings,
          std::initializer_list<std::string_view> labelValues,
          metrics::ValueType type = metrics::ValueType::Gauge);

// Whole seconds since the Unix epoch, the fraction dropped.
double unixSeconds(sql::Time time);

}  // namespace tessellon::collector
