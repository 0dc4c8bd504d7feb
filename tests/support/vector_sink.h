#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/metrics/metrics.h"

namespace tessellon::testing {

// A sink that keeps every sample pushed into it, in push order.
class VectorSink : public metrics::Sink {
 public:
  void push(metrics::Sample sample) override {
    std::lock_guard lock(mu_);
    samples.push_back(std::move(sample));
  }

  // The samples of one family, in push order.
  std::vector<metrics::Sample> family(const std::string& fqName) const {
    std::vector<metrics::Sample> out;
    for (const auto& s : samples) {
      if (s.desc && s.desc->fqName() == fqName) out.push_back(s);
    }
    return out;
  }

  std::vector<metrics::Sample> samples;

 private:
  std::mutex mu_;
};

}  // namespace tessellon::testing
