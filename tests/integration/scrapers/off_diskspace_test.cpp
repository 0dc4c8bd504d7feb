/*
 * Checks which samples and which error the disk space scraper gives for readable rows, unreadable
 * rows, a wrong column count, a server error and no rows. The expected samples are built from
 * fixtureRows, a copy in code of the server's rows, so the two must change together. A case may
 * put its own diskspace_now in front of the fixture's through SQL; testing::checkScrapeCases then
 * scrapes once and compares the samples in push order.
 */
#include "collector/diskspace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/scrapers/off_scraper_cases.h"

namespace tessellon::collector {
namespace {

using testing::Emitted;
using testing::Gp;

struct FsRow {
  std::string hostname, filesystem;
  double total, used, available;
};

// The fixture's diskspace_now, in its order.
const std::vector<FsRow> fixtureRows{
    {"mdw", "/dev/sda1", 107374182400, 32212254720, 75161927680},
    {"sdw1", "/dev/sdb1", 1099511627776, 549755813888, 549755813888},
    {"sdw1", "/dev/sdc1", 1099511627776, 219902325555, 879609302221},
    {"sdw2", "/dev/sdb1", 1099511627776, 824633720832, 274877906944},
};

// Three samples per row, in push order.
std::vector<Emitted> fsSamples(const std::vector<FsRow>& rows) {
  std::vector<Emitted> out;
  for (const auto& r : rows) {
    out.push_back({"greenplum_node_fs_total_bytes", {r.hostname, r.filesystem}, r.total});
    out.push_back({"greenplum_node_fs_used_bytes", {r.hostname, r.filesystem}, r.used});
    out.push_back({"greenplum_node_fs_available_bytes", {r.hostname, r.filesystem}, r.available});
  }
  return out;
}

// Picks rows by zero-based position, in the order given: {0, 2} leaves mdw's /dev/sda1 and sdw1's
// /dev/sdc1, the two rows not on /dev/sdb1. Positions are not range-checked.
std::vector<FsRow> fixtureRowsAt(const std::vector<std::size_t>& positions) {
  std::vector<FsRow> out;
  for (std::size_t i : positions) out.push_back(fixtureRows[i]);
  return out;
}

// A diskspace_now searched before the fixture's: a copy of it changed by
// `changeSql` (on table s), in the fixture's order.
std::string changedCopy(std::string_view changeSql) {
  // The view must come last: PostgreSQL expands SELECT * when a view is created, so a column added
  // to s afterwards would not show, and it refuses to change the type of a column that a view
  // uses. The ORDER BY is needed because an UPDATE can change the order in which s is scanned.
  return "CREATE TABLE s AS SELECT * FROM public.diskspace_now; " + std::string(changeSql) +
         "; CREATE VIEW diskspace_now AS SELECT * FROM s ORDER BY hostname, filesystem";
}

// The same message once per row, joined as the scraper joins them.
std::string joined(const std::string& message, int rows) {
  std::string out;
  // The separator goes before each message but the first, so two rows give "m; m" with nothing
  // trailing.
  for (int i = 0; i < rows; ++i) out += (i ? "; " : "") + message;
  return out;
}

class DiskspaceTest : public ::testing::TestWithParam<Gp> {};

// Three samples per file system; a row that cannot be read is left out and
// its error kept, the other rows are reported.
TEST_P(DiskspaceTest, UnreadableRowsAreSkipped) {
  auto fractional = fixtureRows;
  // 1.5 has an exact binary form, so it survives the exact comparison of doubles in Emitted.
  fractional[0].total = 1.5;
  const std::string nullUsed = "column 5 (\"bytes_used\"): NULL cannot be read into a float";
  // An extra column breaks all four rows alike, hence no samples and the message four times. The
  // server error ends the result itself, so the three rows ahead of sdw2 are still expected.
  const std::vector<testing::ScrapeCase> cases{
      {"the fixture", "", "postgres", fsSamples(fixtureRows), ""},
      {"a fraction of a byte stays as it is",
       changedCopy("ALTER TABLE s ALTER total_bytes TYPE double precision; UPDATE s SET "
                   "total_bytes = 1.5 WHERE hostname = 'mdw'"),
       "postgres", fsSamples(fractional), ""},
      {"NULL used bytes in the second and fourth rows",
       changedCopy("UPDATE s SET bytes_used = NULL WHERE filesystem = '/dev/sdb1'"), "postgres",
       fsSamples(fixtureRowsAt({0, 2})), joined(nullUsed, 2)},
      {"NULL collection time in the first row",
       changedCopy("UPDATE s SET ctime = NULL WHERE hostname = 'mdw'"), "postgres",
       fsSamples(fixtureRowsAt({1, 2, 3})),
       "column 1 (\"ctime\"): NULL cannot be read into a text"},
      {"an extra column",
       changedCopy("ALTER TABLE s ADD COLUMN extra integer DEFAULT 1"),
       "postgres",
       {},
       joined("scan: 6 holders given for a row of 7 columns", 4)},
      {"server error at the fourth row",
       "CREATE FUNCTION readable(host text) RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN IF "
       "host = 'sdw2' THEN RAISE EXCEPTION 'host % unreadable', host; END IF; RETURN true; END "
       "$$; CREATE VIEW diskspace_now AS SELECT * FROM public.diskspace_now WHERE "
       "readable(hostname)",
       "postgres", fsSamples(fixtureRowsAt({0, 1, 2})), "host sdw2 unreadable"},
      {"empty relation", changedCopy("DELETE FROM s"), "postgres", {}, ""},
      {"no such relation", "", "gpdb_empty", {}, "relation \"diskspace_now\" does not exist"},
  };
  testing::checkScrapeCases(diskScraper(), GetParam(), diskspaceSql, cases);
}

INSTANTIATE_TEST_SUITE_P(Versions, DiskspaceTest, ::testing::Values(Gp::V6, Gp::V5),
                         testing::versionName);

}  // namespace
}  // namespace tessellon::collector
