#include "collector/users.h"

namespace tessellon::collector {

// Not built yet.
MaybeError usersScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"users_scraper is not implemented"};
}

}  // namespace tessellon::collector
