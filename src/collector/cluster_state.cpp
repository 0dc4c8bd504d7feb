#include "collector/cluster_state.h"

namespace tessellon::collector {

// Not built yet.
MaybeError clusterStateScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"cluster_state_scraper is not implemented"};
}

}  // namespace tessellon::collector
