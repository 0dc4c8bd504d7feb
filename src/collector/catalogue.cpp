/*
 * Lists the scrapers the collector can run, each with a flag that says whether it is enabled, and
 * picks the enabled ones from such a list. The catalogue is built once and handed out read-only;
 * the selection takes its list as an argument, so a caller can pass a copy with other flags. Both
 * deal in plain pointers to scrapers that they do not own.
 */
#include "collector/catalogue.h"

#include "collector/bgwriter_state.h"
#include "collector/cluster_state.h"
#include "collector/connections.h"
#include "collector/connections_detail.h"
#include "collector/database_size.h"
#include "collector/diskspace.h"
#include "collector/dynamic_memory.h"
#include "collector/locks.h"
#include "collector/max_connections.h"
#include "collector/queries.h"
#include "collector/segment.h"
#include "collector/system.h"
#include "collector/users.h"

namespace tessellon::collector {

// The first call builds everything, and the language makes that happen once even with several
// threads calling.
const std::vector<CatalogueEntry>& scraperCatalogue() {
  // The catalogue stores addresses, so the scrapers must be static too; as plain locals they would
  // be gone when the function returns.
  static const clusterStateScraper clusterStateScraperInstance;
  static const segmentScraper segmentScraperInstance;
  static const databaseSizeScraper databaseSizeScraperInstance;
  static const locksScraper locksScraperInstance;
  static const connectionsScraper connectionsScraperInstance;
  static const maxConnScraper maxConnScraperInstance;
  static const connectionsDetailScraper connectionsDetailScraperInstance;
  static const usersScraper usersScraperInstance;
  static const bgWriterStateScraper bgWriterStateScraperInstance;
  static const systemScraper systemScraperInstance;
  static const queriesScraper queriesScraperInstance;
  static const dynamicMemoryScraper dynamicMemoryScraperInstance;
  static const diskScraper diskScraperInstance;
  // The first seven are enabled and the last six are not. A new scraper needs an instance above
  // and an entry here.
  static const std::vector<CatalogueEntry> catalogue{
      {&clusterStateScraperInstance, true},
      {&segmentScraperInstance, true},
      {&databaseSizeScraperInstance, true},
      {&locksScraperInstance, true},
      {&connectionsScraperInstance, true},
      {&maxConnScraperInstance, true},
      {&connectionsDetailScraperInstance, true},
      {&usersScraperInstance, false},
      {&bgWriterStateScraperInstance, false},
      {&systemScraperInstance, false},
      {&queriesScraperInstance, false},
      {&dynamicMemoryScraperInstance, false},
      {&diskScraperInstance, false},
  };
  return catalogue;
}

// Keeps the order of the catalogue and copies only the pointers. With nothing enabled the result
// is empty.
std::vector<const Scraper*> enabledScrapers(const std::vector<CatalogueEntry>& catalogue) {
  std::vector<const Scraper*> enabled;
  for (const auto& entry : catalogue) {
    if (entry.enabled) enabled.push_back(entry.scraper);
  }
  return enabled;
}

}  // namespace tessellon::collector
