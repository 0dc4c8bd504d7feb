#include "collector/connections_detail.h"

namespace tessellon::collector {

// Not built yet.
MaybeError connectionsDetailScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"connections_detail_scraper is not implemented"};
}

}  // namespace tessellon::collector
