// The registry's checks on generated samples: descriptors with valid and
// invalid names, label names repeated or reserved, label values that are not
// UTF-8, wrong label counts, error samples, help and type conflicts, repeats;
// pushed one by one or by rows of several values with the same label values.
// What the registry serves is compared with a plain model of the checks, and
// every dropped sample must be counted as an error.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/metrics/merging_gatherer.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/utf8.h"

namespace {

using namespace tessellon::metrics;
using tessellon::Error;
using tessellon::fuzz::check;

bool validMetricName(const std::string& name) {
  static const std::regex pattern("[a-zA-Z_:][a-zA-Z0-9_:]*");
  return std::regex_match(name, pattern);
}

bool validLabelNames(const std::vector<std::string>& names) {
  static const std::regex pattern("[a-zA-Z_][a-zA-Z0-9_]*");
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (!std::regex_match(n, pattern) || n.starts_with("__") || !seen.insert(n).second) {
      return false;
    }
  }
  return true;
}

// Pushes whole samples, or, by rows, each run of samples without an error
// that have the same type and label values as one row (pushConstRow), as
// scrapers push the several values of a row: the checks must come out the same.
class Pushing final : public Collector {
 public:
  Pushing(std::vector<Sample> samples, bool byRows)
      : samples_(std::move(samples)), byRows_(byRows) {}
  void Describe(std::vector<const Desc*>&) const override {}
  void Collect(Sink& sink) override {
    for (std::size_t i = 0; i < samples_.size();) {
      const Sample& s = samples_[i];
      if (!byRows_ || s.error) {
        sink.push(s);
        ++i;
        continue;
      }
      std::vector<Reading> readings;
      for (; i < samples_.size() && !samples_[i].error && samples_[i].type == s.type &&
             samples_[i].labelValues == s.labelValues;
           ++i) {
        readings.push_back({samples_[i].desc, samples_[i].value});
      }
      const std::vector<std::string_view> values(s.labelValues.begin(), s.labelValues.end());
      sink.pushConstRow(readings, s.type, values);
    }
  }

 private:
  std::vector<Sample> samples_;
  bool byRows_;
};

using LabelSet = std::vector<std::pair<std::string, std::string>>;  // sorted by name
struct Kept {
  LabelSet labels;
  std::uint64_t valueBits;
  bool operator<(const Kept& o) const {
    return labels != o.labels ? labels < o.labels : valueBits < o.valueBits;
  }
};
struct ModelFamily {
  std::string help;
  ValueType type;
  std::set<LabelSet> seen;
  std::multiset<Kept> kept;
  std::size_t mergeErrors = 0;  // drops of the merge
  std::size_t mergedAway = 0;   // samples they took away
};

// The checks, written plainly, in the order they are prescribed. Pushed by
// its parts (byRows), a sample with a wrong label count is built as
// NewConstMetric builds it, into one that carries the error.
std::map<std::string, ModelFamily> model(const std::vector<Sample>& pushed, bool byRows) {
  std::map<std::string, ModelFamily> families;
  for (const Sample& s : pushed) {
    const Desc& d = *s.desc;
    const bool descValid = validMetricName(d.fqName()) && validLabelNames(d.labelNames());
    check(descValid == !d.error(), "descriptor validity", d.fqName());
    const bool built = !byRows || s.labelValues.size() == d.labelNames().size();
    if (!descValid || s.error || !built) continue;
    auto [it, fresh] = families.try_emplace(d.fqName(), ModelFamily{d.help(), s.type, {}, {}, 0});
    ModelFamily& f = it->second;
    if (f.help != d.help() || f.type != s.type) continue;
    if (s.labelValues.size() != d.labelNames().size()) continue;
    LabelSet labels;
    bool utf8 = true;
    for (std::size_t i = 0; i < s.labelValues.size(); ++i) {
      utf8 = utf8 && isValidUtf8(s.labelValues[i]);
      labels.emplace_back(d.labelNames()[i], s.labelValues[i]);
    }
    if (!utf8) continue;
    std::sort(labels.begin(), labels.end());
    if (!f.seen.insert(labels).second) continue;
    f.kept.insert(Kept{labels, std::bit_cast<std::uint64_t>(s.value)});
  }
  return families;
}

// The second gatherer's served families joined to the first's: a family of
// the same name with another help or type is dropped whole, a sample with the
// label set of an earlier one is dropped; each drop is one more error.
std::map<std::string, ModelFamily> mergedModel(std::map<std::string, ModelFamily> into,
                                               const std::map<std::string, ModelFamily>& from) {
  std::erase_if(into, [](const auto& entry) { return entry.second.kept.empty(); });
  for (const auto& [name, f] : from) {
    if (f.kept.empty()) continue;
    auto it = into.find(name);
    if (it == into.end()) {
      into.emplace(name, f);
      continue;
    }
    ModelFamily& earlier = it->second;
    if (earlier.help != f.help || earlier.type != f.type) {
      ++earlier.mergeErrors;
      earlier.mergedAway += f.kept.size();
      continue;
    }
    for (const Kept& k : f.kept) {
      const bool repeat = std::any_of(earlier.kept.begin(), earlier.kept.end(),
                                      [&](const Kept& e) { return e.labels == k.labels; });
      if (repeat) {
        ++earlier.mergeErrors;
        ++earlier.mergedAway;
      } else {
        earlier.kept.insert(k);
      }
    }
  }
  return into;
}

// What a gatherer served against the model: families sorted by name, each
// holding exactly the samples the checks keep, in the order of the response.
void checkServed(const Gathered& gathered, const std::map<std::string, ModelFamily>& expected,
                 std::size_t pushed) {
  std::size_t keptCount = 0, expectedCount = 0, mergeErrors = 0, mergedAway = 0;
  for (const auto& [name, f] : expected) {
    expectedCount += f.kept.size();
    mergeErrors += f.mergeErrors;
    mergedAway += f.mergedAway;
  }
  for (std::size_t i = 0; i < gathered.families.size(); ++i) {
    const Family& family = gathered.families[i];
    if (i > 0) {
      check(gathered.families[i - 1].name() < family.name(), "families sorted, names unique",
            family.name());
    }
    auto it = expected.find(family.name());
    check(it != expected.end() && !it->second.kept.empty(), "only families with a kept sample",
          family.name());
    check(family.help() == it->second.help && family.type() == it->second.type,
          "the first sample fixes help and type", family.name());
    std::multiset<Kept> got;
    for (std::size_t j = 0; j < family.size(); ++j) {
      const Family::SampleView s = family.sample(j);
      LabelSet labelSet;
      for (std::size_t k = 0; k < s.labelCount(); ++k) {
        labelSet.emplace_back(s.labelName(k), s.labelValue(k));
      }
      check(std::is_sorted(labelSet.begin(), labelSet.end()), "labels sorted by name",
            family.name());
      if (j > 0) {
        const Family::SampleView p = family.sample(j - 1);
        bool ordered = p.labelCount() < s.labelCount();
        if (p.labelCount() == s.labelCount()) {
          ordered = true;
          for (std::size_t k = 0; k < s.labelCount(); ++k) {
            if (p.labelValue(k) != s.labelValue(k)) {
              ordered = p.labelValue(k) < s.labelValue(k);
              break;
            }
          }
        }
        check(ordered, "samples in the order of the response", family.name());
      }
      got.insert(Kept{labelSet, std::bit_cast<std::uint64_t>(s.value())});
    }
    const std::multiset<Kept>& want = it->second.kept;
    check(got.size() == want.size() &&
              std::equal(got.begin(), got.end(), want.begin(),
                         [](const Kept& a, const Kept& b) { return !(a < b) && !(b < a); }),
          "exactly the samples the checks keep", family.name());
    keptCount += family.size();
  }
  check(keptCount == expectedCount, "no family with kept samples is missing");
  std::string errors;
  for (const Error& e : gathered.errors) errors += e.message + "\n";
  // A dropped sample is one error; a family the merge drops whole is one too.
  check(keptCount + gathered.errors.size() + mergedAway == pushed + mergeErrors,
        "every dropped sample is counted as one error",
        "kept " + std::to_string(keptCount) + ", pushed " + std::to_string(pushed) +
            ", merge errors " + std::to_string(mergeErrors) + ", errors:\n" + errors);
}

std::string pick(FuzzedDataProvider& input, const std::vector<std::string>& pool) {
  return pool[input.ConsumeIntegralInRange<std::size_t>(0, pool.size() - 1)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static const std::vector<std::string> names{"up", "a", "a_b", "x_count", "1st", "a-b", "a:b", ""};
  static const std::vector<std::string> helps{"Help.", "Other help."};
  static const std::vector<std::string> labels{"a", "b", "le", "__r", "1x", "zz", "_"};

  std::vector<std::unique_ptr<Desc>> descs;
  for (int n = input.ConsumeIntegralInRange(1, 6); n > 0; --n) {
    std::vector<std::string> labelNames;
    for (int k = input.ConsumeIntegralInRange(0, 3); k > 0; --k) {
      labelNames.push_back(pick(input, labels));
    }
    descs.push_back(std::make_unique<Desc>(input.ConsumeBool() ? "greenplum" : "", "",
                                           pick(input, names), pick(input, helps),
                                           std::move(labelNames)));
  }

  const bool byRows = input.ConsumeBool();
  std::vector<Sample> pushed;
  for (int n = input.ConsumeIntegralInRange(0, 60); n > 0 && input.remaining_bytes() > 0; --n) {
    Sample s;
    s.desc = descs[input.ConsumeIntegralInRange<std::size_t>(0, descs.size() - 1)].get();
    if (byRows && !pushed.empty() && input.ConsumeIntegralInRange(0, 2) != 0) {
      // Another value of the row before: its type and label values.
      s.type = pushed.back().type;
      s.labelValues = pushed.back().labelValues;
      s.value = input.ConsumeFloatingPoint<double>();
      pushed.push_back(std::move(s));
      continue;
    }
    s.type = input.ConsumeIntegralInRange(0, 7) == 0 ? ValueType::Counter : ValueType::Gauge;
    s.value = input.ConsumeFloatingPoint<double>();
    std::size_t count = s.desc->labelNames().size();
    if (input.ConsumeIntegralInRange(0, 15) == 0) count = input.ConsumeIntegralInRange(0, 4);
    for (std::size_t k = 0; k < count; ++k) {
      s.labelValues.push_back(input.ConsumeBool()
                                  ? std::string(1, input.ConsumeIntegralInRange('a', 'b'))
                                  : input.ConsumeRandomLengthString(8));
    }
    if (input.ConsumeIntegralInRange(0, 15) == 0) s.error = Error{"scrape failed"};
    pushed.push_back(std::move(s));
  }

  // Each sample goes to one of two registries, merged as the default
  // registry is merged with the program's.
  std::vector<Sample> first, second;
  for (const Sample& sample : pushed) (input.ConsumeBool() ? second : first).push_back(sample);
  Pushing one(first, byRows), two(second, byRows);
  Registry registryOne, registryTwo;
  check(!registryOne.registerCollector(one) && !registryTwo.registerCollector(two),
        "a collector announcing nothing registers");
  MergingGatherer merged({&registryOne, &registryTwo});

  checkServed(registryOne.gather(), model(first, byRows), first.size());
  checkServed(merged.gather(), mergedModel(model(first, byRows), model(second, byRows)),
              pushed.size());
  return 0;
}
