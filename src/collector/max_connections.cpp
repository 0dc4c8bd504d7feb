#include "collector/max_connections.h"

namespace tessellon::collector {

// Not built yet.
MaybeError maxConnScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"max_connection_scraper is not implemented"};
}

}  // namespace tessellon::collector
