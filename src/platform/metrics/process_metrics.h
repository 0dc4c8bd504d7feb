#pragma once

// The standard process metrics of the exporter's own process, read from /proc
// at each collection.

#include <string_view>

#include "platform/metrics/metrics.h"
#include "platform/metrics/registry.h"

namespace tessellon::metrics {

class ProcessCollector : public Collector {
 public:
  // procDir is where the process's own entries live ("/proc/self"); the boot
  // time comes from the stat file beside it.
  explicit ProcessCollector(std::string_view procDir = "/proc/self");

  void Describe(std::vector<const Desc*>& descs) const override;
  // A figure that cannot be read is pushed as a sample carrying the error.
  void Collect(Sink& sink) override;

 private:
  std::string procDir_;
};

// The process-wide registry holding the standard process metrics, read from
// /proc/self at gathering.
Registry& defaultRegistry();

}  // namespace tessellon::metrics
