/*
 * Serves the host figures of system_now: a row is one host, and its number columns become gauges
 * labelled with the hostname. One table, numberColumns, drives this: its length fixes at compile
 * time how many numbers are read, and its positions tie each column to a descriptor. Samples are
 * pushed row by row, so those of earlier hosts are already in the sink when a later row fails and
 * ends the scrape with its error.
 */
#include "collector/system.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "collector/scrape.h"

namespace tessellon::collector {

namespace {

// Fixes the prefix and the single label, so "swap_page_in" becomes greenplum_node_swap_page_in,
// and an emit for these families passes exactly one label value.
metrics::Desc nodeDesc(std::string_view name, std::string help) {
  return metrics::Desc("greenplum", "node", name, std::move(help), {"hostname"});
}

}  // namespace

// frozen: see docs/compatibility.md (help texts as served)
const metrics::Desc memTotalDesc =
    nodeDesc("mem_total_bytes", "Segment or master hostname associated with these system metrics");
const metrics::Desc memUsedDesc =
    nodeDesc("mem_used_bytes", "Total system memory in Bytes for this host");
const metrics::Desc memActualUsedDesc =
    nodeDesc("mem_actual_used_bytes", "Used actual memory in Bytes for this host");
const metrics::Desc memActualFreeDesc =
    nodeDesc("mem_actual_free_bytes", "Free actual memory in Bytes for this host");
const metrics::Desc swapTotalDesc =
    nodeDesc("swap_total_bytes", "Total swap space in Bytes for this host");
const metrics::Desc swapUsedDesc =
    nodeDesc("swap_used_bytes", "Used swap space in Bytes for this host");
const metrics::Desc swapPageInDesc = nodeDesc("swap_page_in", "Number of swap pages in");
const metrics::Desc swapPageOutDesc = nodeDesc("swap_page_out", "Number of swap pages out");
const metrics::Desc cpuUserDesc =
    nodeDesc("cpu_user_percent", "CPU usage by the Greenplum system user");
const metrics::Desc cpuSysDesc = nodeDesc("cpu_sys_percent", "CPU usage for this host");
const metrics::Desc cpuIdleDesc =
    nodeDesc("cpu_idle_percent", "Idle CPU capacity at metric collection time");
const metrics::Desc cpuAvg1mDesc =
    nodeDesc("cpu_avg_usage_1m_percent", "CPU load average for the prior one-minute period");
const metrics::Desc cpuAvg5mDesc =
    nodeDesc("cpu_avg_usage_5m_percent", "CPU load average for the prior five-minutes period");
const metrics::Desc cpuAvg15mDesc =
    nodeDesc("cpu_avg_usage_15m_percent", "CPU load average for the prior fifteen-minutes period");
const metrics::Desc diskRoDesc = nodeDesc("disk_ro_rate", "Disk read operations per second");
const metrics::Desc diskWoDesc = nodeDesc("disk_wo_rate", "Disk write operations per second");
const metrics::Desc diskRbDesc =
    nodeDesc("disk_rb_rate", "Bytes per second for disk read operations");
const metrics::Desc diskWbDesc =
    nodeDesc("disk_wb_rate", "Bytes per second for disk write operations");
const metrics::Desc netRpDesc =
    nodeDesc("net_rp_rate", "Packets per second on the system network for read operations");
const metrics::Desc netWpDesc =
    nodeDesc("net_wp_rate", "Packets per second on the system network for write operations");
const metrics::Desc netRbDesc =
    nodeDesc("net_rb_rate", "Bytes per second on the system network for read operations");
const metrics::Desc netWbDesc =
    nodeDesc("net_wb_rate", "Bytes per second on the system network for write operations");

// The columns are bound by position: time, hostname, then the numbers in the order of
// numberColumns. If two number columns traded places, the row would still read, but each figure
// would appear under the other's family.
constexpr std::string_view systemSql = "select * from system_now;";

namespace {

// The number columns of a row, from column 3 on, with the family each feeds.
// The quantum (column 17) is read, so a NULL there fails the row, but is not
// reported.
const std::array<const metrics::Desc*, 23> numberColumns{
    &memTotalDesc, &memUsedDesc,    &memActualUsedDesc, &memActualFreeDesc, &swapTotalDesc,
    &swapUsedDesc, &swapPageInDesc, &swapPageOutDesc,   &cpuUserDesc,       &cpuSysDesc,
    &cpuIdleDesc,  &cpuAvg1mDesc,   &cpuAvg5mDesc,      &cpuAvg15mDesc,     nullptr,
    &diskRoDesc,   &diskWoDesc,     &diskRbDesc,        &diskWbDesc,        &netRpDesc,
    &netWpDesc,    &netRbDesc,      &netWbDesc,
};

// Ignores its index and is always double. Expanding Number<I>... over the indices 0 to 22
// therefore repeats the type 23 times, which spells out the holder list without writing it by
// hand.
template <std::size_t>
using Number = double;

// A row: the collection time (text, never reported), the host, then the
// number columns.
template <class OnRow, std::size_t... I>
MaybeError forEachSystemRow(sql::Rows& rows, OnRow&& onRow, std::index_sequence<I...>) {
  // Two text holders and one double per index make 25 holders for 23 number columns. With Stop,
  // the first row that does not read ends the loop, and the hosts after it are not reported in
  // this scrape.
  return forEachRow<std::string, std::string, Number<I>...>(
      rows, {.badRow = BadRow::Stop},
      [&](std::string&, std::string& hostname, Number<I>... numbers) {
        // The pack keeps column order, so numbers[i] belongs to numberColumns[i]: numbers[0] is
        // column 3 and feeds mem_total_bytes.
        onRow(hostname, std::array<double, sizeof...(I)>{numbers...});
      });
}

}  // namespace

MaybeError systemScraper::Scrape(sql::Handle& db, metrics::Sink& sink, int) const {
  Result<sql::Rows> rows = runQuery(db, {.sql = systemSql});
  if (rows.error) return rows.error;
  return forEachSystemRow(
      rows.value,
      [&](const std::string& hostname, const std::array<double, numberColumns.size()>& numbers) {
        for (std::size_t i = 0; i < numberColumns.size(); ++i) {
          // The null entry at index 14 keeps the later ones aligned: index 15 is column 18,
          // disk_ro_rate. Without it, every figure from there on would move to a neighbouring
          // family. A row thus gives 22 samples from 23 numbers.
          if (numberColumns[i] != nullptr) emit(sink, *numberColumns[i], numbers[i], {hostname});
        }
      },
      std::make_index_sequence<numberColumns.size()>());
}

std::span<const metrics::Desc* const> systemScraper::Families() const {
  // The same descriptors as in numberColumns, without the null entry. The two lists are kept by
  // hand, so a family added to one must be added to the other.
  static const metrics::Desc* const families[] = {
      &memTotalDesc, &memUsedDesc,    &memActualUsedDesc, &memActualFreeDesc, &swapTotalDesc,
      &swapUsedDesc, &swapPageInDesc, &swapPageOutDesc,   &cpuUserDesc,       &cpuSysDesc,
      &cpuIdleDesc,  &cpuAvg1mDesc,   &cpuAvg5mDesc,      &cpuAvg15mDesc,     &diskRoDesc,
      &diskWoDesc,   &diskRbDesc,     &diskWbDesc,        &netRpDesc,         &netWpDesc,
      &netRbDesc,    &netWbDesc};
  return families;
}

}  // namespace tessellon::collector
