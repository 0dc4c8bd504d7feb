/*
 * Checks descriptors and constant samples and hands the samples to a sink. A descriptor is checked
 * once, when it is built, and keeps its error; NewConstMetric then refuses each sample made from
 * it. The default sink methods funnel a row into single samples, and a failed one is still pushed,
 * carrying its error.
 */
#include "platform/metrics/metrics.h"

#include <cmath>
#include <unordered_set>

#include "platform/metrics/names.h"
#include "platform/metrics/utf8.h"

namespace tessellon::metrics {
namespace {

// The underscore goes in only when out already holds text, so "a", "" and "b" give "a_b".
std::string joinName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

MaybeError checkDesc(const std::string& fqName, const std::vector<std::string>& labelNames) {
  if (!isValidMetricName(fqName)) {
    return Error{"\"" + fqName + "\" is not a valid metric name"};
  }
  // The views point into labelNames, which does not change while they are in use.
  std::unordered_set<std::string_view> seen;
  for (const std::string& label : labelNames) {
    if (!isValidLabelName(label)) {
      return Error{"\"" + label + "\" is not a valid label name for metric \"" + fqName + "\""};
    }
    if (!seen.insert(label).second) {
      return Error{"label name \"" + label + "\" is repeated in metric \"" + fqName + "\""};
    }
  }
  return std::nullopt;
}

}  // namespace

// error_ is declared last in the class, so checkDesc sees fqName_ and labelNames_ already set.
// Members are initialised in declaration order, whatever the order of this list.
Desc::Desc(std::string_view ns, std::string_view subsystem, std::string_view name, std::string help,
           std::vector<std::string> labelNames)
    : fqName_(joinName(ns, subsystem, name)),
      help_(std::move(help)),
      labelNames_(std::move(labelNames)),
      error_(checkDesc(fqName_, labelNames_)) {}

Result<Sample> NewConstMetric(const Desc& desc, ValueType type, double value,
                              std::vector<std::string> labelValues) {
  Result<Sample> result;
  if (desc.error()) {
    result.error = desc.error();
    return result;
  }
  if (labelValues.size() != desc.labelNames().size()) {
    result.error = Error{"metric \"" + desc.fqName() + "\" expects " +
                         std::to_string(desc.labelNames().size()) + " label values but got " +
                         std::to_string(labelValues.size())};
    return result;
  }
  // Indexing labelNames() with i is in range only because the two sizes were found equal above.
  for (std::size_t i = 0; i < labelValues.size(); ++i) {
    if (!isValidUtf8(labelValues[i])) {
      result.error = Error{"value of label \"" + desc.labelNames()[i] + "\" of metric \"" +
                           desc.fqName() + "\" is not valid UTF-8"};
      return result;
    }
  }
  result.value = Sample{&desc, type, value, std::move(labelValues), std::nullopt};
  return result;
}

void Sink::pushConst(const Desc& desc, ValueType type, double value,
                     std::span<const std::string_view> labelValues) {
  Result<Sample> sample = NewConstMetric(
      desc, type, value, std::vector<std::string>(labelValues.begin(), labelValues.end()));
  if (sample.error) {
    // NewConstMetric returns on failure before it fills in the value, so the descriptor is set
    // here to tell the receiver which metric the error belongs to.
    sample.value.desc = &desc;
    sample.value.error = std::move(sample.error);
  }
  push(std::move(sample.value));
}

void Sink::pushConstRow(std::span<const Reading> readings, ValueType type,
                        std::span<const std::string_view> labelValues) {
  for (const Reading& reading : readings)
    pushConst(*reading.desc, type, reading.value, labelValues);
}

// A counter only grows: a negative or NaN delta is ignored.
void Counter::inc(double delta) {
  // Comparisons with NaN are false, so the negated form turns NaN away too; delta < 0 would let it
  // through.
  if (!(delta >= 0)) return;
  value_.fetch_add(delta);
}

// The sample points at this counter's own desc_, so the counter must outlive it.
Sample Counter::sample() const {
  return Sample{&desc_, ValueType::Counter, value(), {}, {}};
}

Sample Gauge::sample() const {
  return Sample{&desc_, ValueType::Gauge, value(), {}, {}};
}

}  // namespace tessellon::metrics
