#include "collector/diskspace.h"

namespace tessellon::collector {

// Not built yet.
MaybeError diskScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"filesystem_scraper is not implemented"};
}

}  // namespace tessellon::collector
