#pragma once

// The checks a registry applies to each collected sample, in the order the
// samples were pushed, building the families of the response.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/metrics/family.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/registry.h"

namespace tessellon::metrics {

// The kinds of family a name can belong to. Only counters and gauges are
// built here; the other two exist for the suffix collision rule.
enum class FamilyKind { Counter, Gauge, Summary, Histogram };

// Whether a new family of this name and kind would collide with an existing
// summary or histogram family through the _count, _sum and _bucket series (or
// would itself be one whose series collide with an existing family). kindOf
// tells the kind of an existing family, none when there is none.
std::optional<std::string> suffixCollision(
    std::string_view name, FamilyKind kind,
    const std::function<std::optional<FamilyKind>(std::string_view)>& kindOf);

class SampleChecks {
 public:
  // Keeps the sample, or drops it with an error, when:
  // - it has no descriptor, an invalid one, or carries an error;
  // - its help or type differs from the family of its name (fixed by the
  //   first sample of that name, even one dropped by a later check);
  // - its name collides with a summary or histogram family;
  // - its label values do not match its label names, or one is not UTF-8;
  // - an earlier sample had the same name and label values.
  void take(Sample&& sample);
  // The same for a sample given by its parts, its label values borrowed.
  void take(const Desc& desc, ValueType type, double value,
            std::span<const std::string_view> labelValues);

  // The kept families, sorted, and the errors of the dropped samples.
  Gathered finish();

 private:
  struct DescInfo {
    std::size_t family;
    bool helpMatches;
    Family::ShapeId shape;
    std::vector<std::size_t> sortedIndex;  // label k in name order is labelValues[sortedIndex[k]]
  };

  DescInfo* descInfo(const Desc& desc, ValueType type);
  void drop(std::string message) { errors_.push_back(Error{std::move(message)}); }

  std::vector<Family> families_;
  std::shared_ptr<detail::LabelStore> store_;  // shared by families_
  std::unordered_map<std::string, std::size_t> byName_;
  std::unordered_map<const Desc*, DescInfo> byDesc_;
  struct Recent {
    const Desc* desc = nullptr;
    DescInfo* info = nullptr;
  };
  std::array<Recent, 4> recent_{};
  std::size_t nextRecent_ = 0;
  std::vector<std::string_view> labels_;  // a Sample's values, in descriptor order
  std::vector<std::string_view> values_;  // in label name order
  std::vector<Error> errors_;
};

}  // namespace tessellon::metrics
