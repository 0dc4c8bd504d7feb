#include "collector/database_size.h"

namespace tessellon::collector {

// Not built yet.
MaybeError databaseSizeScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"database_size_scraper is not implemented"};
}

}  // namespace tessellon::collector
