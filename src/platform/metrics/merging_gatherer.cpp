/*
 * Runs the gatherers in the order given and folds their families into one result. The first
 * gatherer to bring a name sets the help and type that later families of that name must match.
 * Families that took in samples are sorted again before the list itself is put in name order.
 */
#include "platform/metrics/merging_gatherer.h"

#include <algorithm>
#include <unordered_map>

namespace tessellon::metrics {

MergingGatherer::MergingGatherer(std::vector<Gatherer*> gatherers)
    : gatherers_(std::move(gatherers)) {}

Gathered MergingGatherer::gather() {
  return gatherFor(ScrapeContext{});
}

Gathered MergingGatherer::gatherFor(const ScrapeContext& context) {
  Gathered out;
  std::unordered_map<std::string, std::size_t> byName;
  std::vector<bool> merged;  // families that took samples of another and need sorting again
  for (Gatherer* gatherer : gatherers_) {
    Gathered part = gatherer->gatherFor(context);
    // No one waits for the rest.
    if (part.outcome != CollectOutcome::Collected) return part;
    std::move(part.errors.begin(), part.errors.end(), std::back_inserter(out.errors));
    for (Family& family : part.families) {
      auto [it, fresh] = byName.emplace(family.name(), out.families.size());
      // The index emplace stored is the place push_back fills next, and merged grows in step with
      // it. A family that is alone under its name keeps the sample order it came with.
      if (fresh) {
        out.families.push_back(std::move(family));
        merged.push_back(false);
        continue;
      }
      Family& into = out.families[it->second];
      if (into.help() != family.help() || into.type() != family.type()) {
        out.errors.push_back(Error{"gathered family \"" + family.name() +
                                   "\" differs in help or type from an earlier one; dropped"});
        continue;
      }
      for (std::size_t i = 0; i < family.size(); ++i) {
        if (!into.addFrom(family, i)) {
          out.errors.push_back(Error{"gathered family \"" + family.name() +
                                     "\" has a sample with the label values of an earlier "
                                     "one; dropped"});
        }
      }
      merged[it->second] = true;
    }
  }
  for (std::size_t i = 0; i < out.families.size(); ++i) {
    if (!merged[i]) continue;
    out.families[i].doneAdding();  // the merge built its table again
    out.families[i].sort();
  }
  // This has to come last: byName and merged hold positions in out.families, which this sort
  // changes.
  std::sort(out.families.begin(), out.families.end(),
            [](const Family& a, const Family& b) { return a.name() < b.name(); });
  return out;
}

}  // namespace tessellon::metrics
