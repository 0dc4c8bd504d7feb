#pragma once

// A gatherer that hands back what a test sets, with the number of the
// gathering as the value of its "tessellon_gathering" gauge, so that a test
// sees whether each request gathered afresh.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/registry.h"

namespace tessellon::http::testing {

class FakeGatherer : public metrics::Gatherer {
 public:
  // When set, gathering yields these errors and no family at all.
  std::vector<Error> failWith;
  // When set, gathering yields these errors beside the families.
  std::vector<Error> alsoReport;

  metrics::Gathered gather() override {
    const int number = ++gatherings_;
    metrics::Gathered gathered;
    if (!failWith.empty()) {
      gathered.errors = failWith;
      return gathered;
    }
    metrics::Family counting("tessellon_gathering", "Number of this gathering.",
                             metrics::ValueType::Gauge);
    counting.add(counting.shape(std::span<const std::string_view>()), {},
                 static_cast<double>(number));
    gathered.families.push_back(std::move(counting));

    metrics::Family up("up", "Whether it is up.", metrics::ValueType::Gauge);
    const std::string_view names[] = {"instance"};
    const std::string_view values[] = {"db:5432"};
    up.add(up.shape(std::span<const std::string_view>(names)), values, 1);
    gathered.families.push_back(std::move(up));
    gathered.errors = alsoReport;
    return gathered;
  }

  int gatherings() const { return gatherings_; }

 private:
  std::atomic<int> gatherings_{0};
};

// The text body of gathering number n.
inline std::string expectedText(int n) {
  return "# HELP tessellon_gathering Number of this gathering.\n"
         "# TYPE tessellon_gathering gauge\n"
         "tessellon_gathering " +
         std::to_string(n) +
         "\n"
         "# HELP up Whether it is up.\n"
         "# TYPE up gauge\n"
         "up{instance=\"db:5432\"} 1\n";
}

}  // namespace tessellon::http::testing
