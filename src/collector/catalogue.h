#pragma once

#include <vector>

#include "collector/scraper.h"

namespace tessellon::collector {

struct CatalogueEntry {
  const Scraper* scraper;
  bool enabled;  // fixed at build time; nothing at run time changes it
};

// Every scraper the exporter has, with its on/off value.
const std::vector<CatalogueEntry>& scraperCatalogue();

// The enabled scrapers, in the order the catalogue is walked.
std::vector<const Scraper*> enabledScrapers(const std::vector<CatalogueEntry>& catalogue);

}  // namespace tessellon::collector
