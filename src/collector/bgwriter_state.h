#pragma once

#include "collector/scraper.h"
#include "platform/metrics/metrics.h"

namespace tessellon::collector {

// Checkpoint and buffer-writing statistics of the background writer: ten
// counters and the time of the last reset. A failed query is answered with
// the cluster state's error sample.
class bgWriterStateScraper final : public Scraper {
 public:
  std::string_view Name() const override { return "bg_writer_state_scraper"; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const override;
  std::span<const metrics::Desc* const> Families() const override;
};

// greenplum_server_bgwriter_*, none with labels.
extern const metrics::Desc checkpointsTimedDesc;
extern const metrics::Desc checkpointsReqDesc;
extern const metrics::Desc checkpointWriteTimeDesc;
extern const metrics::Desc checkpointSyncTimeDesc;
extern const metrics::Desc buffersCheckpointDesc;
extern const metrics::Desc buffersCleanDesc;
extern const metrics::Desc maxWrittenCleanDesc;
extern const metrics::Desc buffersBackendDesc;
extern const metrics::Desc buffersBackendFsyncDesc;
extern const metrics::Desc buffersAllocDesc;
extern const metrics::Desc statsResetDesc;

// The statements it sends, named for the tests and benchmarks that send them
// too.
extern const std::string_view bgWriterSqlBelow6;
extern const std::string_view bgWriterSql;

}  // namespace tessellon::collector
