#include "collector/queries.h"

namespace tessellon::collector {

// Not built yet.
MaybeError queriesScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"queriesScraper is not implemented"};
}

}  // namespace tessellon::collector
