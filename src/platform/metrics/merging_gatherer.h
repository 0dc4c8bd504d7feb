#pragma once

#include <vector>

#include "platform/metrics/gatherer.h"

namespace tessellon::metrics {

// Gathers several gatherers in turn and merges their families by name: a
// family whose help or type differs from an earlier one of the same name is
// dropped whole, and a sample equal in labels to an earlier one is dropped,
// each with an error. Gatherers must outlive it.
class MergingGatherer : public Gatherer {
 public:
  explicit MergingGatherer(std::vector<Gatherer*> gatherers);
  Gathered gather() override;
  // Stops at the first gatherer that ran no collection for the request.
  Gathered gatherFor(const ScrapeContext& context) override;

 private:
  std::vector<Gatherer*> gatherers_;
};

}  // namespace tessellon::metrics
