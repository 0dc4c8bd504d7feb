#pragma once

// Gathering: a registry runs its collectors, checks every sample they push and
// hands back the surviving families in the order of the response, together
// with one error per dropped sample.

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/error.h"
#include "platform/metrics/family.h"
#include "platform/metrics/metrics.h"

namespace tessellon::metrics {

struct Gathered {
  std::vector<Family> families;  // sorted by name, samples in response order
  std::vector<Error> errors;     // one per dropped sample or family
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  virtual Gathered gather() = 0;
};

// How many samples a collection may have pushed and not yet had taken.
inline constexpr std::size_t sinkCapacity = 1000;

// A plain registry: samples need not have been announced. Collectors must
// outlive the registry.
class Registry : public Gatherer {
 public:
  // Refuses, registering nothing, a collector announcing an invalid
  // descriptor or a name announced before (by it or an earlier collector).
  MaybeError registerCollector(Collector& collector);

  // Runs each collector's Collect on a thread of its own, all pushing into one
  // sink of sinkCapacity samples, and checks the samples on the calling thread
  // as they arrive. A sole collector runs on the calling thread, its samples
  // checked as it pushes them.
  Gathered gather() override;

 private:
  std::mutex mu_;
  std::vector<Collector*> collectors_;
  std::unordered_set<std::string> announced_;
};

// Gathers several gatherers in turn and merges their families by name: a
// family whose help or type differs from an earlier one of the same name is
// dropped whole, and a sample equal in labels to an earlier one is dropped,
// each with an error. Gatherers must outlive it.
class MergingGatherer : public Gatherer {
 public:
  explicit MergingGatherer(std::vector<Gatherer*> gatherers);
  Gathered gather() override;

 private:
  std::vector<Gatherer*> gatherers_;
};

// The process-wide registry holding the standard process metrics, read from
// /proc/self at gathering.
Registry& defaultRegistry();

// The body of the answer when gathering failed and nothing was gathered:
// "An error has occurred while serving metrics:\n\n" and the error text (for
// several errors "N error(s) occurred:" and "\n* " before each), then "\n".
std::string gatherErrorText(const std::vector<Error>& errors);

}  // namespace tessellon::metrics
