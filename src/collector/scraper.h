#pragma once

#include <span>
#include <string_view>

#include "collector/generation.h"
#include "platform/error.h"
#include "platform/metrics/metrics.h"
#include "platform/sql/sql.h"

namespace tessellon::collector {

// One group of metrics: a fixed set of queries and the families built from
// their rows. Stateless; one instance serves every cycle.
class Scraper {
 public:
  virtual ~Scraper() = default;
  virtual std::string_view Name() const = 0;
  // ver: the major version the collector read; sqlFor takes it as the
  // Server it stands for.
  virtual MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const = 0;
  // The families whose descriptors it owns, so the tests can hold the
  // catalogue to what it serves (every scraper of the catalogue declares
  // some). The error sample's family is the cluster state scraper's alone.
  virtual std::span<const metrics::Desc* const> Families() const { return {}; }
};

}  // namespace tessellon::collector
