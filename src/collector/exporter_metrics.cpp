/*
 * Creates the collector's metrics about itself, two counters and two gauges, in one heap object
 * that the caller owns. The designated initialisers must follow the member order of
 * ExporterMetrics, so reordering the struct means reordering them too.
 */
#include "collector/exporter_metrics.h"

namespace tessellon::collector {

std::unique_ptr<ExporterMetrics> NewMetrics() {
  // frozen: see docs/compatibility.md
  // NOLINTNEXTLINE(modernize-make-unique): make_unique cannot take designated initialisers
  return std::unique_ptr<ExporterMetrics>(new ExporterMetrics{
      .totalScraped = metrics::Counter(
          metrics::Desc("raderezar_irivurov", "", "total_scraped", "Total scraped")),
      .totalError = metrics::Counter(
          metrics::Desc("raderezar_irivurov", "", "total_error", "Total error scraping")),
      .scrapeDuration = metrics::Gauge(metrics::Desc(
          "raderezar_irivurov", "", "scrape_duration_second", "Elapsed of each scrape")),
      .greenPlumUp = metrics::Gauge(
          metrics::Desc("greenplum", "", "up", "Whether greenPlum cluster is reachable")),
  });
}

}  // namespace tessellon::collector
