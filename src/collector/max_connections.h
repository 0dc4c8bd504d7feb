#pragma once

#include "collector/scraper.h"

namespace tessellon::collector {

class maxConnScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "max_connection_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& ch, int ver) const override;
};

}  // namespace tessellon::collector
