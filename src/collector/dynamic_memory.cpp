/*
 * Reads a single row of memory_info and reports that host's used and available query memory. The
 * statement itself narrows the result to one host, so a scrape gives two samples at most and none
 * when the view is empty.
 */
#include "collector/dynamic_memory.h"

#include <string>

#include "collector/scrape.h"

namespace tessellon::collector {

// frozen: see docs/compatibility.md
const metrics::Desc dynamicMemUsedDesc("greenplum", "node", "dynamic_memory_used_mb",
                                       "The amount of dynamic memory in MB allocated to query "
                                       "processes running on this segment host",
                                       {"hostname"});
const metrics::Desc dynamicMemAvailableDesc(
    "greenplum", "node", "dynamic_memory_available_mb",
    "The amount of additional dynamic memory (in MB) available to the query processes running "
    "on this segment host",
    {"hostname"});

// The order makes the choice of host repeatable; with the limit alone the server could return
// another host each time. Names compare as text: of sdw1, sdw9 and sdw10, sdw9 sorts last and is
// the one reported.
constexpr std::string_view dynamicMemorySql =
    "select hostname, dynamic_memory_used_mb, dynamic_memory_available_mb from memory_info "
    "order by 1 DESC limit 1;";

MaybeError dynamicMemoryScraper::Scrape(sql::Handle& db, metrics::Sink& sink, int) const {
  return forEachRow<std::string, double, double>(
      db, {.sql = dynamicMemorySql}, {.badRow = BadRow::Skip},
      [&](const std::string& hostname, double used, double available) {
        // Passed on as read, because the metric names carry the same MB unit as the columns.
        emit(sink, dynamicMemUsedDesc, used, {hostname});
        emit(sink, dynamicMemAvailableDesc, available, {hostname});
      });
}

std::span<const metrics::Desc* const> dynamicMemoryScraper::Families() const {
  static const metrics::Desc* const families[] = {&dynamicMemUsedDesc, &dynamicMemAvailableDesc};
  return families;
}

}  // namespace tessellon::collector
