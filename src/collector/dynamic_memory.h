#pragma once

#include "collector/scraper.h"

namespace tessellon::collector {

class dynamicMemoryScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "dynamic_mem_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& ch, int ver) const override;
};

}  // namespace tessellon::collector
