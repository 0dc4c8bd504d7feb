/*
 * Checks that the dynamic memory scraper reports a single host, and what it returns when that
 * host's row has a NULL or there is no row. Cases swap in their own memory_info through withRows,
 * and testing::checkScrapeCases runs them. An empty relation is expected to give neither samples
 * nor an error.
 */
#include "collector/dynamic_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/scrapers/off_scraper_cases.h"

namespace tessellon::collector {
namespace {

using testing::Emitted;
using testing::Gp;

std::vector<Emitted> memorySamples(const std::string& host, double used, double available) {
  return {{"greenplum_node_dynamic_memory_used_mb", {host}, used},
          {"greenplum_node_dynamic_memory_available_mb", {host}, available}};
}

// A memory_info searched before the fixture's, of the fixture's columns,
// holding these rows.
std::string withRows(std::string_view valuesSql) {
  // LIKE copies column names and types but no rows. The values follow the table's order: the host
  // is second, used memory third, available memory fourth.
  return "CREATE TABLE memory_info (LIKE public.memory_info); INSERT INTO memory_info " +
         std::string(valuesSql);
}

class DynamicMemoryTest : public ::testing::TestWithParam<Gp> {};

// Only the host whose name sorts last is read and reported.
TEST_P(DynamicMemoryTest, TheHostWhoseNameSortsLast) {
  // Column numbers in the errors count the query's result, not the table: the host name is column
  // 1 there and available memory column 3. In PostgreSQL a descending sort puts NULL first, so the
  // NULL host is chosen over alpha and the scrape fails.
  const std::vector<testing::ScrapeCase> cases{
      {"the fixture", "", "postgres", memorySamples("sdw2", 2048, 6144), ""},
      {"gamma of alpha, gamma and beta",
       withRows("VALUES (now(), 'alpha', 1, 2, 0, 0), (now(), 'gamma', 2048.5, 6144, 0, 0), "
                "(now(), 'beta', 3, 4, 0, 0)"),
       "postgres", memorySamples("gamma", 2048.5, 6144), ""},
      {"a NULL host name sorts first",
       withRows("VALUES (now(), 'alpha', 1, 2, 0, 0), (now(), NULL, 3, 4, 0, 0)"),
       "postgres",
       {},
       "column 1 (\"hostname\"): NULL"},
      {"NULL available memory in the chosen row",
       withRows("VALUES (now(), 'alpha', 1, 2, 0, 0), (now(), 'beta', 3, NULL, 0, 0)"),
       "postgres",
       {},
       "column 3 (\"dynamic_memory_available_mb\"): NULL"},
      {"NULL in a column not selected", withRows("VALUES (NULL, 'alpha', 1, 2, NULL, NULL)"),
       "postgres", memorySamples("alpha", 1, 2), ""},
      {"empty relation",
       withRows("SELECT * FROM public.memory_info WHERE false"),
       "postgres",
       {},
       ""},
      {"no such relation", "", "gpdb_empty", {}, "relation \"memory_info\" does not exist"},
  };
  testing::checkScrapeCases(dynamicMemoryScraper(), GetParam(), dynamicMemorySql, cases);
}

INSTANTIATE_TEST_SUITE_P(Versions, DynamicMemoryTest, ::testing::Values(Gp::V6, Gp::V5),
                         testing::versionName);

}  // namespace
}  // namespace tessellon::collector
