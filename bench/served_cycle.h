#pragma once

// What the in-process benchmarks do with a cycle's samples: drop them, or
// serve them as a request to the metrics path does.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/metrics/encode.h"
#include "platform/metrics/gatherer.h"
#include "platform/metrics/metrics.h"

namespace tessellon::bench {

// Drops what it is given, whole samples and samples pushed by their parts,
// so only the pushing side is measured.
class DiscardingSink final : public metrics::Sink {
 public:
  void push(metrics::Sample) override {}
  void pushConst(const metrics::Desc&, metrics::ValueType, double,
                 std::span<const std::string_view>) override {}
  void pushConstRow(std::span<const metrics::Reading>, metrics::ValueType,
                    std::span<const std::string_view>) override {}
};

// The exporter's side of one request: a gather (the collectors' cycle, every
// sample checked) and the text encoding into body, which is cleared first.
// Returns the number of samples served.
inline std::size_t servedCycle(metrics::Gatherer& gatherer, std::string& body) {
  body.clear();
  std::size_t samples = 0;
  for (const auto& family : gatherer.gather().families) {
    metrics::encode(metrics::Format::Text, family, body);
    samples += family.size();
  }
  return samples;
}

}  // namespace tessellon::bench
