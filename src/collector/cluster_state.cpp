#include "collector/cluster_state.h"

#include "collector/scrape.h"

namespace tessellon::collector {

const metrics::Desc stateDesc("greenplum", "cluster", "state",
                              "Whether the GreenPlum database is accessible",
                              {"version", "master", "standby"});

void pushErrorSample(metrics::Sink& ch) {
  emit(ch, stateDesc, 0, {"", "", ""});
}

// Not built yet.
MaybeError clusterStateScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"cluster_state_scraper is not implemented"};
}

}  // namespace tessellon::collector
