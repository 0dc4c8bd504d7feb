#pragma once

// Gathering: what a gatherer hands back for one response.

#include <vector>

#include "platform/error.h"
#include "platform/metrics/family.h"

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

}  // namespace tessellon::metrics
