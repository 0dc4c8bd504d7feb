/*
 * Turns each row of diskspace_now into three samples, total, used and available bytes, labelled
 * with host and file system. One statement serves all server generations, so the version argument
 * is ignored. A row that does not read is skipped whole and gives none of its three samples.
 */
#include "collector/diskspace.h"

#include <string>

#include "collector/scrape.h"

namespace tessellon::collector {

const metrics::Desc fsTotalDesc("greenplum", "node", "fs_total_bytes",
                                "Total bytes in the file system", {"hostname", "filesystem"});
const metrics::Desc fsUsedDesc("greenplum", "node", "fs_used_bytes",
                               "Total bytes used in the file system", {"hostname", "filesystem"});
const metrics::Desc fsAvailableDesc("greenplum", "node", "fs_available_bytes",
                                    "Total bytes available in the file system",
                                    {"hostname", "filesystem"});

// With select * the view's own column order matters: time, host, file system, total, used,
// available. Scrape binds by position, so a change of the view must be matched in its type list.
constexpr std::string_view diskspaceSql = "select * from diskspace_now;";

MaybeError diskScraper::Scrape(sql::Handle& db, metrics::Sink& sink, int) const {
  // The collection time (column 1) is read, so a NULL there fails the row,
  // but is not reported.
  return forEachRow<std::string, std::string, std::string, double, double, double>(
      db, {.sql = diskspaceSql}, {.badRow = BadRow::Skip},
      [&](const std::string&, const std::string& hostname, const std::string& fs, double total,
          double used, double available) {
        emit(sink, fsTotalDesc, total, {hostname, fs});
        emit(sink, fsUsedDesc, used, {hostname, fs});
        emit(sink, fsAvailableDesc, available, {hostname, fs});
      });
}

std::span<const metrics::Desc* const> diskScraper::Families() const {
  // Static, since the span returned does not own the array.
  static const metrics::Desc* const families[] = {&fsTotalDesc, &fsUsedDesc, &fsAvailableDesc};
  return families;
}

}  // namespace tessellon::collector
