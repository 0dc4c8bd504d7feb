#pragma once

#include "collector/scraper.h"

namespace tessellon::collector {

class databaseSizeScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "database_size_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& ch, int ver) const override;
};

}  // namespace tessellon::collector
