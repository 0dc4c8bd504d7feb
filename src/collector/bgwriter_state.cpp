#include "collector/bgwriter_state.h"

namespace tessellon::collector {

// Not built yet.
MaybeError bgWriterStateScraper::Scrape(sql::Handle&, metrics::Sink&, int) const {
  return Error{"bg_writer_state_scraper is not implemented"};
}

}  // namespace tessellon::collector
