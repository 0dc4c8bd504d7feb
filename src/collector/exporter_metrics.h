#pragma once

#include <memory>

#include "platform/metrics/metrics.h"

namespace tessellon::collector {

// The collector's own metrics, live for the life of the process.
struct ExporterMetrics {
  metrics::Counter totalScraped;  // cycles started
  metrics::Counter totalError;    // cycles whose connection check failed
  metrics::Gauge scrapeDuration;  // seconds of the last finished cycle
  metrics::Gauge greenPlumUp;     // 1 when the last connection check passed
};

std::unique_ptr<ExporterMetrics> NewMetrics();

}  // namespace tessellon::collector
