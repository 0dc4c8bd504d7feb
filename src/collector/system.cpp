#include "collector/system.h"

namespace tessellon::collector {

// Not built yet.
MaybeError systemScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"systemScraper is not implemented"};
}

}  // namespace tessellon::collector
