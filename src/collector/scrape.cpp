#include "collector/scrape.h"

#include <algorithm>
#include <span>

#include "platform/log/log.h"
#include "platform/metrics/utf8.h"

namespace tessellon::collector {

Result<sql::Rows> runQuery(sql::Handle& db, const Query& query, std::source_location where) {
  auto logQuery = [&] {
    if (log::enabled(log::Level::Debug)) {
      std::string message(query.logPrefix);
      message += query.sql;
      log::debug(message, where);
    }
  };
  if (query.log == QueryLog::BeforeQuery) logQuery();
  std::optional<sql::Clock::duration> timeout;
  if (query.deadline) timeout = *query.deadline;
  Result<sql::Rows> rows = db.query(query.sql, timeout);
  if (query.log == QueryLog::AfterQuery) logQuery();
  if (rows.error && query.logFailure) logScrapeError(*rows.error, where);
  return rows;
}

void logScrapeError(const Error& err, std::source_location where) {
  log::error("get metrics for scraper, error:" + err.message, where);
}

namespace {

// Calls push with the label values made valid UTF-8: the given ones as they
// are in the common case, else repaired copies.
template <class Push>
void withValidLabels(std::initializer_list<std::string_view> values, Push&& push) {
  if (std::all_of(values.begin(), values.end(),
                  [](std::string_view v) { return metrics::isValidUtf8(v); })) {
    return push(std::span<const std::string_view>(values.begin(), values.size()));
  }
  std::vector<std::string> repaired;
  repaired.reserve(values.size());
  for (std::string_view v : values) repaired.push_back(metrics::repairUtf8(v));
  const std::vector<std::string_view> views(repaired.begin(), repaired.end());
  push(std::span<const std::string_view>(views));
}

}  // namespace

void emit(metrics::Sink& ch, const metrics::Desc& desc, double value,
          std::initializer_list<std::string_view> labelValues, metrics::ValueType type) {
  withValidLabels(labelValues, [&](std::span<const std::string_view> valid) {
    ch.pushConst(desc, type, value, valid);
  });
}

void emit(metrics::Sink& ch, std::initializer_list<Reading> readings,
          std::initializer_list<std::string_view> labelValues, metrics::ValueType type) {
  withValidLabels(labelValues, [&](std::span<const std::string_view> valid) {
    for (const Reading& reading : readings) ch.pushConst(*reading.desc, type, reading.value, valid);
  });
}

double unixSeconds(sql::Time time) {
  return static_cast<double>(
      std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
}

}  // namespace tessellon::collector
