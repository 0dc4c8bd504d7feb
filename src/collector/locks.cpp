#include "collector/locks.h"

namespace tessellon::collector {

// Not built yet.
MaybeError locksScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"locks_scraper is not implemented"};
}

}  // namespace tessellon::collector
