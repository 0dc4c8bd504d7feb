#pragma once

#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

class clusterStateScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "cluster_state_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& ch, int ver) const override;
};

// greenplum_cluster_state, labels version, master, standby.
extern const metrics::Desc stateDesc;

// Pushes the error sample: greenplum_cluster_state 0 with its three labels
// empty, which tells that the cluster did not answer.
void pushErrorSample(metrics::Sink& ch);

}  // namespace tessellon::collector
