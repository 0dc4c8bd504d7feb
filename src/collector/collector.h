#pragma once

// The one collector of the exporter's registry: every collect is one cycle
// that connects, reads the cluster's major version, runs the enabled scrapers
// and finally hands over the exporter's own four metrics.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/cycle_lock.h"
#include "collector/dsn.h"
#include "collector/exporter_metrics.h"
#include "collector/scraper.h"
#include "platform/error.h"
#include "platform/metrics/metrics.h"
#include "platform/sql/sql.h"

namespace tessellon::collector {

class GreenPlumCollector final : public metrics::Collector {
 public:
  GreenPlumCollector(std::unique_ptr<ExporterMetrics> metrics, std::vector<const Scraper*> scrapers,
                     ConnectionSource source = environmentSource());

  void Describe(std::vector<const metrics::Desc*>& descs) const override;
  void Collect(metrics::Sink& sink) override;
  // With the request's deadline the wait for the previous cycle and the
  // cycle itself end by it; a client gone by the time the cycle could begin
  // gets none.
  metrics::CollectOutcome CollectFor(metrics::Sink& sink,
                                     const metrics::ScrapeContext& context) override;

 private:
  void scrape(metrics::Sink& sink, const std::optional<Deadline>& deadline);
  MaybeError checkGreenPlumConn(const std::optional<Deadline>& deadline);
  MaybeError getGreenPlumConnection(const std::optional<Deadline>& deadline);
  MaybeError getGreenplumMajorVersion(sql::Handle& db);

  // Timed, so a request with a deadline stops waiting for it in time.
  CycleLock mu;
  // The current cycle's handle; between cycles the closed handle of the last
  // successful one, none after a failed check.
  std::unique_ptr<sql::Handle> db;
  int ver = 0;
  std::unique_ptr<ExporterMetrics> metrics;
  std::vector<const Scraper*> scrapers;
  ConnectionSource source;
  // The version() text of the last failed check when it names no product
  // the exporter serves, for the cycle to say so.
  std::optional<std::string> unservedVersionText;
};

// The source gives the connection string of each connection check; the
// database size scraper, when among the scrapers, needs the same one.
std::unique_ptr<GreenPlumCollector> NewCollector(std::vector<const Scraper*> enabledScrapers,
                                                 ConnectionSource source = environmentSource());

// The query that reads the major version: the first run of digits of the
// "Greenplum Database x.y.z" text in the server's version string.
inline constexpr const char* versionQuery =
    R"(select (select regexp_matches((select (select regexp_matches((select version()), 'Greenplum Database \d{1,}\.\d{1,}\.\d{1,}'))[1] as version), '\d{1,}'))[1];)";

}  // namespace tessellon::collector
