#pragma once

#include "collector/scraper.h"

namespace tessellon::collector {

class connectionsScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "connections_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& ch, int ver) const override;
};

}  // namespace tessellon::collector
