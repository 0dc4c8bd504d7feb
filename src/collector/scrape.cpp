/*
 * Runs the scrapers' queries, reports their failures and pushes their samples. runQuery sends the
 * statement and passes its error through reported, which makes whichever reports the step asked
 * for and returns the error unchanged. Both emit overloads go through withValidLabels before they
 * reach the sink. The source location is handed down from the caller, so log lines point at the
 * scraper and not at these helpers.
 */
#include "collector/scrape.h"

#include <algorithm>
#include <span>

#include "platform/log/log.h"
#include "platform/metrics/utf8.h"

namespace tessellon::collector {

// frozen: see docs/compatibility.md (the error sample)
const metrics::Desc stateDesc("greenplum", "cluster", "state",
                              "Whether the GreenPlum database is accessible",
                              {"version", "master", "standby"});

void pushErrorSample(metrics::Sink& sink) {
  // The number of empty values must match the three label names of stateDesc.
  emit(sink, stateDesc, 0, {"", "", ""});
}

MaybeError reported(MaybeError err, const Report& report, std::source_location where) {
  if (!err) return err;
  if (report.errorSample != nullptr) pushErrorSample(*report.errorSample);
  // frozen: see docs/compatibility.md
  if (report.errorLog) log::error("get metrics for scraper, error:" + err->message, where);
  return err;
}

Result<sql::Rows> runQuery(sql::Handle& db, const Query& query, const Report& onFailure,
                           std::source_location where) {
  auto logQuery = [&] {
    // Spares building the message when debug logging is off.
    if (log::enabled(log::Level::Debug)) {
      std::string message(query.logPrefix);
      message += query.sql;
      log::debug(message, where);
    }
  };
  if (query.log == QueryLog::BeforeQuery) logQuery();
  // Stays empty without a deadline, so the query is sent with no timeout of its own.
  std::optional<sql::Clock::duration> timeout;
  if (query.deadline) timeout = *query.deadline;
  Result<sql::Rows> rows = db.query(query.sql, timeout);
  // Runs whether or not the query succeeded, so the text of a failed one is logged too, ahead of
  // its error report.
  if (query.log == QueryLog::AfterQuery) logQuery();
  rows.error = reported(std::move(rows.error), onFailure, where);
  return rows;
}

namespace {

// Calls push with the label values made valid UTF-8: the given ones as they
// are in the common case, else repaired copies.
template <class Push>
void withValidLabels(std::initializer_list<std::string_view> values, Push&& push) {
  // One invalid value sends the whole set down the copying path; an empty list passes as valid.
  if (std::all_of(values.begin(), values.end(),
                  [](std::string_view v) { return metrics::isValidUtf8(v); })) {
    return push(std::span<const std::string_view>(values.begin(), values.size()));
  }
  std::vector<std::string> repaired;
  repaired.reserve(values.size());
  for (std::string_view v : values) repaired.push_back(metrics::repairUtf8(v));
  // Taken only once repaired is complete, since a reallocation would leave views of short strings
  // dangling. Both vectors must live until push returns.
  const std::vector<std::string_view> views(repaired.begin(), repaired.end());
  push(std::span<const std::string_view>(views));
}

}  // namespace

void emit(metrics::Sink& sink, const metrics::Desc& desc, double value,
          std::initializer_list<std::string_view> labelValues, metrics::ValueType type) {
  withValidLabels(labelValues, [&](std::span<const std::string_view> valid) {
    sink.pushConst(desc, type, value, valid);
  });
}

void emit(metrics::Sink& sink, std::initializer_list<Reading> readings,
          std::initializer_list<std::string_view> labelValues, metrics::ValueType type) {
  // The label values are checked once here, however many readings share them.
  withValidLabels(labelValues, [&](std::span<const std::string_view> valid) {
    sink.pushConstRow(std::span<const Reading>(readings.begin(), readings.size()), type, valid);
  });
}

double unixSeconds(sql::Time time) {
  // Rounds towards the past, also before 1970: 1.9 s gives 1 and -0.5 s gives -1, where a plain
  // cast would give 0.
  return static_cast<double>(
      std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
}

}  // namespace tessellon::collector
