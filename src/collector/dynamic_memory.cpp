#include "collector/dynamic_memory.h"

namespace tessellon::collector {

// Not built yet.
MaybeError dynamicMemoryScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"dynamic_mem_scraper is not implemented"};
}

}  // namespace tessellon::collector
