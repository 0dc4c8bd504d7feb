#pragma once

// A registry runs its collectors, checks every sample they push and hands
// back the surviving families in the order of the response, together with one
// error per dropped sample.

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/metrics/gatherer.h"
#include "platform/metrics/metrics.h"

namespace tessellon::metrics {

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
  // The same, each collector collecting for the request.
  Gathered gatherFor(const ScrapeContext& context) override;

 private:
  void remember(const Gathered& gathered);

  std::mutex mu_;
  std::vector<Collector*> collectors_;
  std::unordered_set<std::string> announced_;
  // The sizes of the large families of the last gathering, which the next is
  // much like: its families are made with room for as many.
  std::unordered_map<std::string, std::size_t> lastSizes_;
};

}  // namespace tessellon::metrics
