/*
 * Reports the state of each segment and the free disk space of each segment host, in two
 * independent steps. The first turns the one-letter codes of the segment configuration into
 * numbers, three gauges a row; the second reads one figure per host. Each has its own query and
 * deadline and skips rows it cannot read. The scraper runs the second even when the first has
 * failed, then joins their errors.
 */
#include "collector/segment.h"

#include <chrono>

#include "collector/generation.h"
#include "collector/scrape.h"
#include "collector/segment_utils.h"

namespace tessellon::collector {

using namespace std::chrono_literals;

namespace {

// scrapeSegmentConfig passes its label values by position, so both lists must change together.
// This one also has to stay above the descriptors built from it, as objects of one source file are
// initialised in order of definition.
const std::vector<std::string> segmentLabels{"hostname",       "address", "dbid",    "content",
                                             "preferred_role", "port",    "data_dir"};

}  // namespace

// The null stands in for datadir, so both statements give the same ten columns and one row reader
// serves them.
constexpr std::string_view segmentConfigSqlBelow6 =
    "select dbid,content,role,preferred_role,mode,status,port,hostname,address,null as datadir "
    "from gp_segment_configuration;";
constexpr std::string_view segmentConfigSql =
    "select dbid,content,role,preferred_role,mode,status,port,hostname,address,datadir from "
    "gp_segment_configuration;";
// A host with several rows is reported by its smallest figure: 52428800 and 104857600 give 50,
// neither 100 nor the sum.
constexpr std::string_view segmentDiskFreeSql =
    "SELECT dfhostname as segment_hostname,min(dfspace)/(1024*1024) as segment_disk_free_gb from "
    "gp_toolkit.gp_disk_free GROUP BY dfhostname;";

const metrics::Desc statusDesc(
    "greenplum", "node", "segment_status",
    "UP(1) if the segment is running, DOWN(0) if the segment has failed or is unreachable",
    segmentLabels);
const metrics::Desc roleDesc("greenplum", "node", "segment_role",
                             "The segment's current role, either primary or mirror", segmentLabels);
const metrics::Desc modeDesc("greenplum", "node", "segment_mode",
                             "The replication status for the segment", segmentLabels);
// frozen: see docs/compatibility.md
const metrics::Desc segmentDiskFreeSizeDesc(
    "greenplum", "node", "segment_disk_free_gb_size",
    "Total GB size of each segment node free size of disk in the file system", {"hostname"});

MaybeError scrapeSegmentConfig(sql::Handle& db, metrics::Sink& sink, Server server) {
  const Query query{
      .sql = sqlFor(server, {.greenplum5 = segmentConfigSqlBelow6, .greenplum6 = segmentConfigSql}),
      .log = QueryLog::BeforeQuery,
      .deadline = 2s};
  // The texts are read in place and copied once, into the gathered family.
  using S = std::string_view;
  // Only datadir has a nullable holder, which the older statement needs because it selects null
  // there.
  return forEachRow<S, S, S, S, S, S, S, S, S, sql::NullStringView>(
      db, query, {.badRow = BadRow::Skip},
      [&](S dbid, S content, S role, S preferredRole, S mode, S status, S port, S hostname,
          S address, sql::NullStringView datadir) {
        // Status u, role m and mode s give 1, 2 and 1. The label carries the preferred role and
        // the gauge the current one, so a mirror acting as primary shows m in the label and 1 in
        // segment_role.
        emit(sink,
             {{&statusDesc, getStatus(status)},
              {&roleDesc, getRole(role)},
              {&modeDesc, getMode(mode)}},
             {hostname, address, dbid, content, preferredRole, port, datadir.value});
      });
}

MaybeError scrapeSegmentDiskFree(sql::Handle& db, metrics::Sink& sink) {
  const Query query{.sql = segmentDiskFreeSql, .log = QueryLog::BeforeQuery, .deadline = 10s};
  return forEachRow<std::string_view, double>(
      db, query, {.badRow = BadRow::Skip}, [&](std::string_view hostname, double freeGb) {
        emit(sink, segmentDiskFreeSizeDesc, freeGb, {hostname});
      });
}

MaybeError segmentScraper::Scrape(sql::Handle& db, metrics::Sink& sink, int ver) const {
  MaybeError configErr = scrapeSegmentConfig(db, sink, ver);
  MaybeError diskFreeErr = scrapeSegmentDiskFree(db, sink);
  return combineErr({diskFreeErr, configErr});
}

std::span<const metrics::Desc* const> segmentScraper::Families() const {
  static const metrics::Desc* const families[] = {&statusDesc, &roleDesc, &modeDesc,
                                                  &segmentDiskFreeSizeDesc};
  return families;
}

}  // namespace tessellon::collector
