#pragma once

// Small collectors and renderers shared by the metrics tests.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/metrics/encode.h"
#include "platform/metrics/registry.h"

namespace tessellon::metrics::testing {

// Pushes whatever the function pushes; announces the given descriptors.
class FnCollector : public Collector {
 public:
  explicit FnCollector(std::function<void(Sink&)> collect, std::vector<const Desc*> announce = {})
      : collect_(std::move(collect)), announce_(std::move(announce)) {}
  void Describe(std::vector<const Desc*>& descs) const override {
    descs.insert(descs.end(), announce_.begin(), announce_.end());
  }
  void Collect(Sink& sink) override { collect_(sink); }

 private:
  std::function<void(Sink&)> collect_;
  std::vector<const Desc*> announce_;
};

// Pushes a fixed list of samples.
inline FnCollector samplesCollector(const std::vector<Sample>& samples) {
  return FnCollector([samples](Sink& sink) {
    for (const Sample& s : samples) sink.push(s);
  });
}

inline Sample gauge(const Desc& desc, double value, std::vector<std::string> labels = {}) {
  return Sample{&desc, ValueType::Gauge, value, std::move(labels), std::nullopt};
}

inline Sample counter(const Desc& desc, double value, std::vector<std::string> labels = {}) {
  return Sample{&desc, ValueType::Counter, value, std::move(labels), std::nullopt};
}

// Adds a sample with the given labels, in any order, to a family.
inline bool addSample(Family& family, std::vector<std::pair<std::string, std::string>> labels,
                      double value) {
  std::sort(labels.begin(), labels.end());
  std::vector<std::string_view> names, values;
  for (const auto& [n, v] : labels) {
    names.push_back(n);
    values.push_back(v);
  }
  return family.add(family.shape(std::span<const std::string_view>(names)), values, value);
}

inline std::string text(const std::vector<Family>& families) {
  std::string out;
  for (const Family& f : families) encode(Format::Text, f, out);
  return out;
}

}  // namespace tessellon::metrics::testing
