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

// How many samples each family had, by name.
using FamilySizes = std::unordered_map<std::string, std::size_t>;

class SampleChecks {
 public:
  SampleChecks() = default;
  // Families are made with room for as many samples as the same name had in
  // `previous` (the last gathering's), when it names them.
  explicit SampleChecks(FamilySizes previous) : previous_(std::move(previous)) {}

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
  // The same for one sample per reading, all with these label values, in
  // order. The values are laid out and looked at once for all of them; a
  // family that has so far held the very same label sets as the row's first
  // (the samples of the same rows) takes the first's verdict on a repeat
  // rather than looking again.
  void take(std::span<const Reading> readings, ValueType type,
            std::span<const std::string_view> labelValues);

  // The kept families, sorted, and the errors of the dropped samples.
  Gathered finish();

 private:
  struct DescInfo {
    std::size_t family;
    bool helpMatches;
    Family::ShapeId shape;
    std::vector<std::size_t> sortedIndex;  // label k in name order is labelValues[sortedIndex[k]]
    std::size_t labelSet;                  // the same for descriptors of the same label names
  };

  DescInfo* descInfo(const Desc& desc, ValueType type);
  // The descriptor's entry when the sample passes the checks before its
  // family's, else null, the sample dropped.
  DescInfo* admit(const Desc& desc, ValueType type, std::span<const std::string_view> labelValues);
  // The label values in the order of the entry's label names, in values_.
  void sortValues(const DescInfo& info, std::span<const std::string_view> labelValues);
  // Drops the sample with the error of what its family said, unless it was added.
  void settle(Family::Outcome outcome, const Desc& desc, const DescInfo& info,
              std::span<const std::string_view> labelValues);
  void drop(std::string message) { errors_.push_back(Error{std::move(message)}); }

  // A family follows another while it holds, in order, the very label sets
  // (the same blocks, the same label names) the other holds, both having
  // `size` samples.
  struct Follow {
    std::size_t leader = static_cast<std::size_t>(-1);
    std::size_t size = 0;
  };
  std::vector<Follow> follows_;  // by family
  std::vector<std::vector<std::string>> labelSets_;

  FamilySizes previous_;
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
