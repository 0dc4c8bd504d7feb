#pragma once

// A gatherer that hands back what a test sets, with the number of the
// gathering as the value of its "tessellon_gathering" gauge, so that a test
// sees whether each request gathered afresh.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/encode.h"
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

// Families large enough for an answer of many pieces, gathered afresh each
// time (the handler gives each family's memory back once it is written).
class LargeGatherer : public metrics::Gatherer {
 public:
  metrics::Gathered gather() override {
    metrics::Gathered gathered;
    for (const char* name : {"a_hosts", "b_disks"}) {
      metrics::Family family(name, std::string("Help of ").append(name), metrics::ValueType::Gauge);
      const std::string_view names[] = {"host", "path"};
      const metrics::Family::ShapeId shape = family.shape(std::span<const std::string_view>(names));
      for (int i = 0; i < 20000; ++i) {
        const std::string host = std::string("sdw").append(std::to_string(i));
        const std::string_view values[] = {host, i % 100 ? "/data" : "/da\"ta\n"};
        family.add(shape, values, i * 1.5);
      }
      family.sort();
      gathered.families.push_back(std::move(family));
    }
    return gathered;
  }

  // The whole answer in a format, written the plain way.
  std::string encoded(metrics::Format format) {
    std::string out;
    for (const metrics::Family& family : gather().families) metrics::encode(format, family, out);
    return out;
  }
};

}  // namespace tessellon::http::testing
