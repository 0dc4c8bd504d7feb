// Names, help texts and labels of the families of the scrapers that are off
// by default; no golden response shows them. Help texts stand as they are,
// also where they do not fit their family.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/bgwriter_state.h"
#include "collector/diskspace.h"
#include "collector/dynamic_memory.h"
#include "collector/queries.h"
#include "collector/system.h"
#include "collector/users.h"

namespace tessellon::collector {
namespace {

// One expected family beside the descriptor that the scraper headers declare. The expected texts
// are written out here rather than taken from the descriptor, so a changed name, help text or
// label in the collector fails the test until the row is changed too.
struct Family {
  // Not owned; it points at the collector's own descriptor object, so the test reads the object
  // itself and not a rebuilt copy.
  const metrics::Desc* desc;
  // The full name with its prefix, as fqName() returns it. It also labels the row in failure
  // messages.
  const char* name;
  // Must match letter for letter. Where a text is split over several literals the compiler joins
  // them, so the space before a closing quote is part of the text.
  const char* help;
  // Label names in the order in which samples give their values; an empty list stands for a family
  // with a single unlabelled series.
  std::vector<std::string> labels;
};

// A plain TEST without a Gp parameter: descriptors do not depend on the server version, and no
// connection is opened.
TEST(OffScraperFamilies, NamesHelpTextsAndLabels) {
  // Shared by the per-host families, whose samples carry the host name as their one label value.
  const std::vector<std::string> host{"hostname"};
  // The order matters: the disk space samples give the host first and the file system second, and
  // values are matched to names by position.
  const std::vector<std::string> fs{"hostname", "filesystem"};
  // Rows are grouped by scraper: users, background writer, system, queries, dynamic memory, disk
  // space. The table is the only list the test walks, so a family added to one of these scrapers
  // is checked only once it has a row here. The system group has 22 rows, the same number that the
  // system scraper test expects for each host.
  const std::vector<Family> families{
      {&usersNameDesc,
       "greenplum_server_users_name_list",
       "Each user account name for current greenplum database",
       {"username"}},
      {&usersCountDesc,
       "greenplum_server_users_total_count",
       "Total user account number for current greenplum database",
       {}},
      {&checkpointsTimedDesc,
       "greenplum_server_bgwriter_checkpoints_timed_total",
       "Number of scheduled checkpoints that have been performed",
       {}},
      {&checkpointsReqDesc,
       "greenplum_server_bgwriter_checkpoints_req_total",
       "Number of requested checkpoints that have been performed",
       {}},
      {&checkpointWriteTimeDesc,
       "greenplum_server_bgwriter_checkpoint_write_time_seconds_total",
       "Total amount of time that has been spent in the portion of checkpoint processing where "
       "files are written to disk",
       {}},
      {&checkpointSyncTimeDesc,
       "greenplum_server_bgwriter_checkpoint_sync_time_seconds_total",
       "Total amount of time that has been spent in the portion of checkpoint processing where "
       "files are synchronized to disk",
       {}},
      {&buffersCheckpointDesc,
       "greenplum_server_bgwriter_buffers_checkpoint_total",
       "Number of buffers written during checkpoints",
       {}},
      {&buffersCleanDesc,
       "greenplum_server_bgwriter_buffers_clean_total",
       "Number of buffers written by the background writer",
       {}},
      {&maxWrittenCleanDesc,
       "greenplum_server_bgwriter_maxwritten_clean_total",
       "Number of times the background writer stopped a cleaning scan because it had written "
       "too many buffers",
       {}},
      {&buffersBackendDesc,
       "greenplum_server_bgwriter_buffers_backend_total",
       "Number of buffers written directly by a backend",
       {}},
      {&buffersBackendFsyncDesc,
       "greenplum_server_bgwriter_buffers_backend_fsync_total",
       "Number of times a backend had to execute its own fsync call",
       {}},
      {&buffersAllocDesc,
       "greenplum_server_bgwriter_buffers_alloc_total",
       "Number of buffers allocated",
       {}},
      {&statsResetDesc,
       "greenplum_server_bgwriter_stats_reset_timestamp",
       "Time at which these statistics were last reset",
       {}},
      {&memTotalDesc, "greenplum_node_mem_total_bytes",
       "Segment or master hostname associated with these system metrics", host},
      {&memUsedDesc, "greenplum_node_mem_used_bytes", "Total system memory in Bytes for this host",
       host},
      {&memActualUsedDesc, "greenplum_node_mem_actual_used_bytes",
       "Used actual memory in Bytes for this host", host},
      {&memActualFreeDesc, "greenplum_node_mem_actual_free_bytes",
       "Free actual memory in Bytes for this host", host},
      {&swapTotalDesc, "greenplum_node_swap_total_bytes", "Total swap space in Bytes for this host",
       host},
      {&swapUsedDesc, "greenplum_node_swap_used_bytes", "Used swap space in Bytes for this host",
       host},
      {&swapPageInDesc, "greenplum_node_swap_page_in", "Number of swap pages in", host},
      {&swapPageOutDesc, "greenplum_node_swap_page_out", "Number of swap pages out", host},
      {&cpuUserDesc, "greenplum_node_cpu_user_percent", "CPU usage by the Greenplum system user",
       host},
      {&cpuSysDesc, "greenplum_node_cpu_sys_percent", "CPU usage for this host", host},
      {&cpuIdleDesc, "greenplum_node_cpu_idle_percent",
       "Idle CPU capacity at metric collection time", host},
      {&cpuAvg1mDesc, "greenplum_node_cpu_avg_usage_1m_percent",
       "CPU load average for the prior one-minute period", host},
      {&cpuAvg5mDesc, "greenplum_node_cpu_avg_usage_5m_percent",
       "CPU load average for the prior five-minutes period", host},
      {&cpuAvg15mDesc, "greenplum_node_cpu_avg_usage_15m_percent",
       "CPU load average for the prior fifteen-minutes period", host},
      {&diskRoDesc, "greenplum_node_disk_ro_rate", "Disk read operations per second", host},
      {&diskWoDesc, "greenplum_node_disk_wo_rate", "Disk write operations per second", host},
      {&diskRbDesc, "greenplum_node_disk_rb_rate", "Bytes per second for disk read operations",
       host},
      {&diskWbDesc, "greenplum_node_disk_wb_rate", "Bytes per second for disk write operations",
       host},
      {&netRpDesc, "greenplum_node_net_rp_rate",
       "Packets per second on the system network for read operations", host},
      {&netWpDesc, "greenplum_node_net_wp_rate",
       "Packets per second on the system network for write operations", host},
      {&netRbDesc, "greenplum_node_net_rb_rate",
       "Bytes per second on the system network for read operations", host},
      {&netWbDesc, "greenplum_node_net_wb_rate",
       "Bytes per second on the system network for write operations", host},
      {&totalQueriesDesc,
       "greenplum_cluster_total_queries",
       "The total number of queries in Greenplum Database at data collection time",
       {}},
      {&runningQueriesDesc,
       "greenplum_cluster_running_queries",
       "The number of active queries running at data collection time",
       {}},
      {&queuedQueriesDesc,
       "greenplum_cluster_queued_queries",
       "The number of queries waiting in a resource group or resource queue",
       {}},
      {&dynamicMemUsedDesc, "greenplum_node_dynamic_memory_used_mb",
       "The amount of dynamic memory in MB allocated to query processes running on this segment "
       "host",
       host},
      {&dynamicMemAvailableDesc, "greenplum_node_dynamic_memory_available_mb",
       "The amount of additional dynamic memory (in MB) available to the query processes running "
       "on this segment host",
       host},
      {&fsTotalDesc, "greenplum_node_fs_total_bytes", "Total bytes in the file system", fs},
      {&fsUsedDesc, "greenplum_node_fs_used_bytes", "Total bytes used in the file system", fs},
      {&fsAvailableDesc, "greenplum_node_fs_available_bytes",
       "Total bytes available in the file system", fs},
  };
  // The checks below are all EXPECT, so a mismatch does not stop the loop and one run reports
  // every family that differs.
  for (const auto& f : families) {
    // Uses the expected name, not the descriptor's, so a failure still points to its row when the
    // descriptor's own name is what differs. The trace ends with each pass of the loop.
    SCOPED_TRACE(f.name);
    // The descriptor keeps a construction error as a value instead of throwing it, so it has to be
    // asked for; nullopt means there was none.
    EXPECT_EQ(f.desc->error(), std::nullopt);
    // This is the same string that emitted() stores as a sample's family, so the names in the
    // other scraper tests rest on it.
    EXPECT_EQ(f.desc->fqName(), f.name);
    // Case, punctuation and spacing all count in this comparison.
    EXPECT_EQ(f.desc->help(), f.help);
    // Vector equality covers number, spelling and order, so {"filesystem", "hostname"} would fail
    // for the disk space families.
    EXPECT_EQ(f.desc->labelNames(), f.labels);
  }
}

}  // namespace
}  // namespace tessellon::collector
