#include "collector/scrape.h"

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

void repairLabels(std::vector<std::string>& labelValues) {
  for (auto& label : labelValues) {
    if (!metrics::isValidUtf8(label)) label = metrics::repairUtf8(label);
  }
}

void pushSample(metrics::Sink& ch, const metrics::Desc& desc, double value,
                std::vector<std::string> labelValues, metrics::ValueType type) {
  auto sample = metrics::NewConstMetric(desc, type, value, std::move(labelValues));
  if (sample.error) {
    // Cannot happen with the fixed descriptors; hand it to the registry,
    // which counts it as a gathering error instead of serving it.
    sample.value.desc = &desc;
    sample.value.error = sample.error;
  }
  ch.push(std::move(sample.value));
}

}  // namespace

void emit(metrics::Sink& ch, const metrics::Desc& desc, double value,
          std::vector<std::string> labelValues, metrics::ValueType type) {
  repairLabels(labelValues);
  pushSample(ch, desc, value, std::move(labelValues), type);
}

void emit(metrics::Sink& ch, std::initializer_list<Reading> readings,
          std::vector<std::string> labelValues, metrics::ValueType type) {
  repairLabels(labelValues);
  std::size_t left = readings.size();
  for (const Reading& reading : readings) {
    // The last sample takes the label values, the others a copy.
    if (--left == 0) {
      pushSample(ch, *reading.desc, reading.value, std::move(labelValues), type);
    } else {
      pushSample(ch, *reading.desc, reading.value, labelValues, type);
    }
  }
}

double unixSeconds(sql::Time time) {
  return static_cast<double>(
      std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
}

}  // namespace tessellon::collector
