/*
 * Turns the single row of pg_stat_bgwriter into eleven metrics about checkpoints, buffer writes
 * and the last statistics reset. The scrape picks one of two statements by server version, reads
 * the row into local variables in a fixed column order, and pushes samples only once the whole row
 * has been read. The descriptors at the top are shared by the scrape, which emits through them,
 * and by the family list, which hands out pointers to them. A metric added here therefore needs a
 * column in both statements, a variable, an emit and an entry in that list.
 */
#include "collector/bgwriter_state.h"

#include <cstdint>

#include "collector/generation.h"
#include "collector/scrape.h"

namespace tessellon::collector {

const metrics::Desc checkpointsTimedDesc(
    "greenplum", "server", "bgwriter_checkpoints_timed_total",
    "Number of scheduled checkpoints that have been performed");
const metrics::Desc checkpointsReqDesc("greenplum", "server", "bgwriter_checkpoints_req_total",
                                       "Number of requested checkpoints that have been performed");
// The view keeps this time in milliseconds; Scrape divides it by 1000 so that the value matches
// the unit in the name. The sync time below is treated the same way.
const metrics::Desc checkpointWriteTimeDesc(
    "greenplum", "server", "bgwriter_checkpoint_write_time_seconds_total",
    "Total amount of time that has been spent in the portion of checkpoint processing where "
    "files are written to disk");
const metrics::Desc checkpointSyncTimeDesc(
    "greenplum", "server", "bgwriter_checkpoint_sync_time_seconds_total",
    "Total amount of time that has been spent in the portion of checkpoint processing where "
    "files are synchronized to disk");
const metrics::Desc buffersCheckpointDesc("greenplum", "server",
                                          "bgwriter_buffers_checkpoint_total",
                                          "Number of buffers written during checkpoints");
const metrics::Desc buffersCleanDesc("greenplum", "server", "bgwriter_buffers_clean_total",
                                     "Number of buffers written by the background writer");
const metrics::Desc maxWrittenCleanDesc(
    "greenplum", "server", "bgwriter_maxwritten_clean_total",
    "Number of times the background writer stopped a cleaning scan because it had written too "
    "many buffers");
const metrics::Desc buffersBackendDesc("greenplum", "server", "bgwriter_buffers_backend_total",
                                       "Number of buffers written directly by a backend");
const metrics::Desc buffersBackendFsyncDesc(
    "greenplum", "server", "bgwriter_buffers_backend_fsync_total",
    "Number of times a backend had to execute its own fsync call");
const metrics::Desc buffersAllocDesc("greenplum", "server", "bgwriter_buffers_alloc_total",
                                     "Number of buffers allocated");
// A point in time rather than a running count, so it has no _total suffix and is not emitted as a
// counter.
const metrics::Desc statsResetDesc("greenplum", "server", "bgwriter_stats_reset_timestamp",
                                   "Time at which these statistics were last reset");

// frozen: see docs/compatibility.md (the fixed reset time)
// Older clusters keep neither the checkpoint times nor the backend fsyncs nor
// the reset time: zeros and a fixed literal stand in for them.
constexpr std::string_view bgWriterSqlBelow6 =
    "SELECT checkpoints_timed, checkpoints_req, 0 as checkpoint_write_time, 0 as "
    "checkpoint_sync_time, buffers_checkpoint , buffers_clean, maxwritten_clean, "
    "buffers_backend, 0 as buffers_backend_fsync, buffers_alloc, '2020-06-16 "
    "22:09:47.078+08'::timestamp as stats_reset FROM pg_stat_bgwriter;";
// The columns must stay in the same order as in the statement for older clusters and in the
// std::tie of Scrape, because values are matched by position. Two swapped integer columns would
// still read without an error and end up under each other's metric.
constexpr std::string_view bgWriterSql =
    "SELECT checkpoints_timed, checkpoints_req, checkpoint_write_time, checkpoint_sync_time, "
    "buffers_checkpoint , buffers_clean, maxwritten_clean, buffers_backend, "
    "buffers_backend_fsync, buffers_alloc, stats_reset FROM pg_stat_bgwriter";

namespace {

// The label values are empty because the descriptors above declare no label names; a descriptor
// with labels could not go through this helper.
void emitCounter(metrics::Sink& sink, const metrics::Desc& desc, double value) {
  emit(sink, desc, value, {}, metrics::ValueType::Counter);
}

}  // namespace

// Returns an error or, on success, nullopt. Both failure exits come before the first emit, so a
// failed read never yields some of the metrics or the zeros the variables start with. Only a
// failed query also puts an error sample into the sink; a row that cannot be read is just logged
// and returned.
MaybeError bgWriterStateScraper::Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const {
  std::int64_t checkpointsTimed = 0, checkpointsReq = 0, buffersCheckpoint = 0, buffersClean = 0,
               maxWrittenClean = 0, buffersBackend = 0, buffersBackendFsync = 0, buffersAlloc = 0;
  // Milliseconds as the view reports them, fractions included, hence double rather than an
  // integer.
  double writeTimeMs = 0, syncTimeMs = 0;
  sql::Time statsReset{};
  // frozen: see docs/compatibility.md (the error sample)
  const Result<bool> found = readFirstRow(
      db, {.sql = sqlFor(ver, {.greenplum5 = bgWriterSqlBelow6, .greenplum6 = bgWriterSql})},
      {.onQueryFailure = {.errorLog = true, .errorSample = &sink},
       .onRowFailure = {.errorLog = true}},
      std::tie(checkpointsTimed, checkpointsReq, writeTimeMs, syncTimeMs, buffersCheckpoint,
               buffersClean, maxWrittenClean, buffersBackend, buffersBackendFsync, buffersAlloc,
               statsReset));
  // The error has to be looked at before the value, which only tells whether a row was there once
  // the read itself went well.
  if (found.error) return found.error;
  // An empty view is no read failure and is left to the collector's log.
  if (!found.value) return Error{"bgwriter not found"};

  // The conversion to double is exact up to 2^53; larger counts are rounded to a neighbouring
  // value.
  emitCounter(sink, checkpointsTimedDesc, static_cast<double>(checkpointsTimed));
  emitCounter(sink, checkpointsReqDesc, static_cast<double>(checkpointsReq));
  // A stored 2500 ms is emitted as 2.5 s. Dividing by 1000.0 keeps the fraction.
  emitCounter(sink, checkpointWriteTimeDesc, writeTimeMs / 1000.0);
  emitCounter(sink, checkpointSyncTimeDesc, syncTimeMs / 1000.0);
  emitCounter(sink, buffersCheckpointDesc, static_cast<double>(buffersCheckpoint));
  emitCounter(sink, buffersCleanDesc, static_cast<double>(buffersClean));
  emitCounter(sink, maxWrittenCleanDesc, static_cast<double>(maxWrittenClean));
  emitCounter(sink, buffersBackendDesc, static_cast<double>(buffersBackend));
  emitCounter(sink, buffersBackendFsyncDesc, static_cast<double>(buffersBackendFsync));
  emitCounter(sink, buffersAllocDesc, static_cast<double>(buffersAlloc));
  // Goes through emit directly, since emitCounter would mark the reset time as a counter.
  emit(sink, statsResetDesc, unixSeconds(statsReset));
  return std::nullopt;
}

std::span<const metrics::Desc* const> bgWriterStateScraper::Families() const {
  // Static, so the returned span still points at live storage after the call. The entries are the
  // same descriptors Scrape emits.
  static const metrics::Desc* const families[] = {
      &checkpointsTimedDesc,   &checkpointsReqDesc,    &checkpointWriteTimeDesc,
      &checkpointSyncTimeDesc, &buffersCheckpointDesc, &buffersCleanDesc,
      &maxWrittenCleanDesc,    &buffersBackendDesc,    &buffersBackendFsyncDesc,
      &buffersAllocDesc,       &statsResetDesc};
  return families;
}

}  // namespace tessellon::collector
