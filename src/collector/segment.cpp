#include "collector/segment.h"

namespace tessellon::collector {

// Not built yet.
MaybeError segmentScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"segment_scraper is not implemented"};
}

}  // namespace tessellon::collector
