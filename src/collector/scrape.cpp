#include "collector/scrape.h"

#include <cstdint>

#include "platform/log/log.h"
#include "platform/metrics/names.h"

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

// The UTF-8 sequence at the start of s: how many bytes it spans and whether
// it is valid. An invalid sequence spans its longest start that could still
// have become valid (at least one byte), so each gets one replacement, as
// Unicode recommends.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence sequenceAt(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return {i, false};
    const unsigned char min = i == 1 ? low : 0x80, max = i == 1 ? high : 0xBF;
    if (byte(i) < min || byte(i) > max) return {i, false};
  }
  return {length, true};
}

}  // namespace

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Sequence seq = sequenceAt(text.substr(i));
    if (seq.valid) {
      out.append(text.substr(i, seq.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += seq.length;
  }
  return out;
}

namespace {

void repairLabels(std::vector<std::string>& labelValues) {
  for (auto& label : labelValues) {
    // The metrics layer's check, which takes ASCII eight bytes at a time.
    if (!metrics::isValidUtf8(label)) label = validUtf8(label);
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
