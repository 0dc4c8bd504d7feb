#pragma once

// Gathering: what a gatherer hands back for one response.

#include <vector>

#include "platform/error.h"
#include "platform/metrics/family.h"
#include "platform/metrics/metrics.h"

namespace tessellon::metrics {

struct Gathered {
  std::vector<Family> families;  // sorted by name, samples in response order
  std::vector<Error> errors;     // one per dropped sample or family
  // Not Collected: a collection ran no cycle for the request, which gets no
  // metrics at all.
  CollectOutcome outcome = CollectOutcome::Collected;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  virtual Gathered gather() = 0;
  // Gathers for one request. A gatherer that does not look at requests
  // gathers as ever.
  virtual Gathered gatherFor(const ScrapeContext& context) {
    (void)context;
    return gather();
  }
};

}  // namespace tessellon::metrics
