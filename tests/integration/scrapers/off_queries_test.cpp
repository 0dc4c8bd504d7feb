/*
 * Checks that the queries scraper turns the first row of database_now into three cluster-wide
 * samples, and which rows make it fail instead. Cases replace the relation through SQL and
 * testing::checkScrapeCases runs them on both versions. Unlike the disk space, memory and system
 * scrapers, this one must return an error when its relation is empty.
 */
#include "collector/queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/scrapers/off_scraper_cases.h"

namespace tessellon::collector {
namespace {

using testing::Emitted;
using testing::Gp;

// The samples carry no labels, and their order here is the push order that the comparison demands:
// total, running, queued.
std::vector<Emitted> querySamples(double total, double running, double queued) {
  return {{"greenplum_cluster_total_queries", {}, total},
          {"greenplum_cluster_running_queries", {}, running},
          {"greenplum_cluster_queued_queries", {}, queued}};
}

// A database_now searched before the fixture's, of the fixture's columns,
// holding these rows in this order.
std::string withRows(std::string_view valuesSql) {
  // Suits rows that fit the fixture's four columns: time, total, running, queued. Cases that need
  // other types or one more column create the table themselves.
  return "CREATE TABLE database_now (LIKE public.database_now); INSERT INTO database_now " +
         std::string(valuesSql);
}

class QueriesTest : public ::testing::TestWithParam<Gp> {};

// The counts of the first row; a NULL count reads as 0.
TEST_P(QueriesTest, FirstRowOnly) {
  // NULL is treated by column: a NULL count becomes 0 and the sample is still pushed, while a NULL
  // ctime fails the scrape although no sample shows it. With several rows, 20, 1 and 2 are
  // expected because that row was inserted first; the second row leaves no trace.
  const std::vector<testing::ScrapeCase> cases{
      {"the fixture", "", "postgres", querySamples(12, 5, 7), ""},
      {"NULL queued count reads as 0", withRows("VALUES ('2024-10-10 17:30:00', 12, 5, NULL)"),
       "postgres", querySamples(12, 5, 0), ""},
      {"every count NULL", withRows("VALUES ('2024-10-10 17:30:00', NULL, NULL, NULL)"), "postgres",
       querySamples(0, 0, 0), ""},
      {"only the first of several rows",
       withRows("VALUES ('2024-10-10 17:31:00', 20, 1, 2), ('2024-10-10 17:30:00', 12, 5, 7)"),
       "postgres", querySamples(20, 1, 2), ""},
      {"NULL collection time",
       withRows("VALUES (NULL, 12, 5, 7)"),
       "postgres",
       {},
       "column 1 (\"ctime\"): NULL"},
      {"a count that is not a number",
       "CREATE TABLE database_now (ctime text, total text, running text, queued text); "
       "INSERT INTO database_now VALUES ('now', 'many', '5', '7')",
       "postgres",
       {},
       "column 2 (\"total\"): cannot read \"many\""},
      {"an extra column",
       "CREATE TABLE database_now AS SELECT *, 1 AS extra FROM public.database_now",
       "postgres",
       {},
       "4 holders given for a row of 5 columns"},
      {"empty relation",
       "CREATE TABLE database_now (LIKE public.database_now)",
       "postgres",
       {},
       "queries info not found"},
      {"no such relation", "", "gpdb_empty", {}, "relation \"database_now\" does not exist"},
  };
  testing::checkScrapeCases(queriesScraper(), GetParam(), queriesSql, cases);
}

INSTANTIATE_TEST_SUITE_P(Versions, QueriesTest, ::testing::Values(Gp::V6, Gp::V5),
                         testing::versionName);

}  // namespace
}  // namespace tessellon::collector
