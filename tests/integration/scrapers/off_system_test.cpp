/*
 * Checks that the system scraper turns each host row into 22 samples and stops at the first row it
 * cannot read. The expected samples come from two tables that are matched by position,
 * systemFamilies and the values of fixtureRows. Cases alter a copy of system_now through SQL, and
 * testing::checkScrapeCases compares samples and error. The disk space scraper differs: there the
 * rows after an unreadable one are still reported.
 */
#include "collector/system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/scrapers/off_scraper_cases.h"

namespace tessellon::collector {
namespace {

using testing::Emitted;
using testing::Gp;

// The 22 families in push order: columns 3 to 16, then 18 to 25.
const std::vector<std::string> systemFamilies{
    "greenplum_node_mem_total_bytes",
    "greenplum_node_mem_used_bytes",
    "greenplum_node_mem_actual_used_bytes",
    "greenplum_node_mem_actual_free_bytes",
    "greenplum_node_swap_total_bytes",
    "greenplum_node_swap_used_bytes",
    "greenplum_node_swap_page_in",
    "greenplum_node_swap_page_out",
    "greenplum_node_cpu_user_percent",
    "greenplum_node_cpu_sys_percent",
    "greenplum_node_cpu_idle_percent",
    "greenplum_node_cpu_avg_usage_1m_percent",
    "greenplum_node_cpu_avg_usage_5m_percent",
    "greenplum_node_cpu_avg_usage_15m_percent",
    "greenplum_node_disk_ro_rate",
    "greenplum_node_disk_wo_rate",
    "greenplum_node_disk_rb_rate",
    "greenplum_node_disk_wb_rate",
    "greenplum_node_net_rp_rate",
    "greenplum_node_net_wp_rate",
    "greenplum_node_net_rb_rate",
    "greenplum_node_net_wb_rate",
};

struct HostRow {
  std::string hostname;
  // Must hold as many values as systemFamilies has names, since both are read with one index and
  // no range check. Index i is column i + 3 up to index 13 and column i + 4 from index 14 on,
  // because column 17 is skipped: swap_page_in is index 6 and column 9, the disk read rate index
  // 14 and column 18.
  std::vector<double> values;  // in family order; the quantum (15 in every row) left out
};

// The fixture's system_now, in its order.
const std::vector<HostRow> fixtureRows{
    {"mdw", {16777216000, 8388608000, 4194304000, 12582912000, 4294967296, 0,     0,  0,
             12.5,        3.25,       84.25,      0.75,        0.5,        0.25,  10, 20,
             40960,       81920,      100,        200,         102400,     204800}},
    {"sdw1", {68719476736, 34359738368, 17179869184, 51539607552, 8589934592, 1048576, 11,  22,
              45.5,        10,          44.5,        3.5,         2.75,       2,       110, 220,
              450560,      901120,      1100,        2200,        1126400,    2252800}},
    {"sdw2", {68719476736, 51539607552, 34359738368, 34359738368, 8589934592, 2097152, 33,  44,
              60,          15.5,        24.5,        5.25,        4.5,        4,       120, 240,
              491520,      983040,      1200,        2400,        1228800,    2457600}},
};

// The samples of the first `rows` fixture rows, in push order.
std::vector<Emitted> systemSamples(std::size_t rows) {
  std::vector<Emitted> out;
  // At most fixtureRows.size() may be asked for. 0 gives no samples, and 2 gives 44, those of mdw
  // and then sdw1.
  for (std::size_t r = 0; r < rows; ++r) {
    // All families of one host come before the next host, as the scraper pushes them row by row.
    for (std::size_t i = 0; i < systemFamilies.size(); ++i) {
      out.push_back({systemFamilies[i], {fixtureRows[r].hostname}, fixtureRows[r].values[i]});
    }
  }
  return out;
}

// A system_now searched before the fixture's: a copy of it changed by
// `changeSql` (on table s), in the fixture's order.
std::string changedCopy(std::string_view changeSql) {
  // The order decides which rows count as being before a bad one, so the view sorts by host name
  // whatever the UPDATE did to s. It is created after the change so that SELECT * also takes in an
  // added column.
  return "CREATE TABLE s AS SELECT * FROM public.system_now; " + std::string(changeSql) +
         "; CREATE VIEW system_now AS SELECT * FROM s ORDER BY hostname";
}

class SystemTest : public ::testing::TestWithParam<Gp> {};

// Every row gives its 22 samples, values as they stand; a row that cannot be
// read ends the scrape, and the rows before it are reported.
TEST_P(SystemTest, Scrape) {
  // A row counts as a whole: with swap_page_in NULL for sdw2, its memory values from earlier
  // columns must not appear either, which leaves systemSamples(2). The quantum is never reported
  // but is still read, so a NULL there in the first row leaves no samples at all. An empty
  // relation is no error.
  const std::vector<testing::ScrapeCase> cases{
      {"the fixture", "", "postgres", systemSamples(fixtureRows.size()), ""},
      {"NULL in a reported column of the third row",
       changedCopy("UPDATE s SET swap_page_in = NULL WHERE hostname = 'sdw2'"), "postgres",
       systemSamples(2), "column 9 (\"swap_page_in\"): NULL"},
      {"NULL collection time in the second row",
       changedCopy("UPDATE s SET ctime = NULL WHERE hostname = 'sdw1'"), "postgres",
       systemSamples(1), "column 1 (\"ctime\"): NULL"},
      {"NULL quantum in the first row",
       changedCopy("UPDATE s SET quantum = NULL WHERE hostname = 'mdw'"), "postgres",
       systemSamples(0), "column 17 (\"quantum\"): NULL"},
      {"an extra column", changedCopy("ALTER TABLE s ADD COLUMN extra integer DEFAULT 1"),
       "postgres", systemSamples(0), "25 holders given for a row of 26 columns"},
      {"empty relation", changedCopy("DELETE FROM s"), "postgres", systemSamples(0), ""},
      {"server error after the second row",
       "CREATE FUNCTION readable(host text) RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN IF "
       "host = 'sdw2' THEN RAISE EXCEPTION 'host % unreadable', host; END IF; RETURN true; END "
       "$$; CREATE VIEW system_now AS SELECT * FROM public.system_now WHERE readable(hostname)",
       "postgres", systemSamples(2), "host sdw2 unreadable"},
      {"no such relation", "", "gpdb_empty", systemSamples(0),
       "relation \"system_now\" does not exist"},
  };
  testing::checkScrapeCases(systemScraper(), GetParam(), systemSql, cases);
}

INSTANTIATE_TEST_SUITE_P(Versions, SystemTest, ::testing::Values(Gp::V6, Gp::V5),
                         testing::versionName);

}  // namespace
}  // namespace tessellon::collector
