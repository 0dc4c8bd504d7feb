#include "collector/connections.h"

namespace tessellon::collector {

// Not built yet.
MaybeError connectionsScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"connections_scraper is not implemented"};
}

}  // namespace tessellon::collector
