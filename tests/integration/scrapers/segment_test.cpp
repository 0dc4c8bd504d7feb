#include "collector/segment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "collector/scrape.h"
#include "integration/scrapers/scraper_harness.h"
#include "support/log_capture.h"
#include "support/sessions.h"

namespace tessellon::collector {
namespace {

using ::testing::ElementsAreArray;
using namespace testing::scraper_test_names;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The fixture's gp_segment_configuration in table order, with the numbers its
// codes map to.
struct SegmentRow {
  std::vector<std::string>
      labels;  // hostname, address, dbid, content, preferred_role, port, data_dir
  double status, role, mode;
};
const std::vector<SegmentRow> fixtureSegments{
    {{"mdw", "mdw", "1", "-1", "p", "5432", "/data/master/gpseg-1"}, 1, 1, 4},
    {{"smdw", "smdw", "10", "-1", "m", "5432", "/data/master/gpseg-1"}, 1, 2, 1},
    {{"sdw1", "sdw1", "2", "0", "p", "6000", "/data/primary/gpseg0"}, 1, 1, 1},
    {{"sdw1", "sdw1", "3", "1", "p", "6001", "/data/primary/gpseg1"}, 1, 1, 1},  // status U
    {{"sdw2", "sdw2-1", "4", "2", "p", "6000", "/data/primary/gpseg2"}, 1, 1, 4},
    {{"sdw2", "sdw2", "5", "3", "p", "6001", "/data/primary/gpseg3"},
     0,
     2,
     4},  // down, acts as mirror
    {{"sdw2", "sdw2", "6", "0", "m", "7000", "/data/mirror/gpseg0"}, 1, 2, 1},
    {{"sdw2", "sdw2", "7", "1", "m", "7001", "/data/mirror/gpseg1"}, 1, 2, 4},  // mode x
    {{"sdw1", "sdw1", "8", "2", "m", "7000", "/data/mirror/gpseg2"}, 1, 2, 2},
    {{"sdw1", "sdw1", "9", "3", "m", "7001", "/data/mirror/gpseg3"}, 1, 1, 4},  // acts as primary
};

// The three samples per row, in push order, for the first `rows` rows.
std::vector<Emitted> segmentSamples(Gp gp, const std::vector<SegmentRow>& table,
                                    std::size_t rows = SIZE_MAX) {
  std::vector<Emitted> out;
  for (std::size_t i = 0; i < table.size() && i < rows; ++i) {
    auto labels = table[i].labels;
    if (gp == Gp::V5) labels[6] = "";  // older clusters report no data directory
    out.push_back({"greenplum_node_segment_status", labels, table[i].status});
    out.push_back({"greenplum_node_segment_role", labels, table[i].role});
    out.push_back({"greenplum_node_segment_mode", labels, table[i].mode});
  }
  return out;
}

// The disk free samples, by host name: the grouping gives no order.
std::vector<Emitted> diskFree(const std::vector<Emitted>& all) {
  std::vector<Emitted> out;
  for (const auto& e : all) {
    if (e.family == "greenplum_node_segment_disk_free_gb_size") out.push_back(e);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.labels < b.labels; });
  return out;
}

std::vector<Emitted> without(const std::vector<Emitted>& all, std::string_view family) {
  std::vector<Emitted> out;
  for (const auto& e : all) {
    if (e.family != family) out.push_back(e);
  }
  return out;
}

// From Greenplum 7 the host name begins with a blank, and the label keeps it
// as the server writes it.
std::vector<Emitted> bothHosts(Gp gp) {
  const std::string blank = testing::majorVersion(gp) >= 7 ? " " : "";
  return {{"greenplum_node_segment_disk_free_gb_size", {blank + "sdw1"}, 400},
          {"greenplum_node_segment_disk_free_gb_size", {blank + "sdw2"}, 300}};
}
constexpr const char* diskFreeFamily = "greenplum_node_segment_disk_free_gb_size";

using SegmentTest = testing::ScraperTest<segmentScraper>;

TEST_P(SegmentTest, ReportsEverySegmentAndTheFreeDiskPerHost) {
  EXPECT_EQ(scrape(testing::conninfo(GetParam())), std::nullopt);

  const auto got = testing::emitted(sink);
  EXPECT_EQ(without(got, diskFreeFamily), segmentSamples(GetParam(), fixtureSegments));
  // One row per host; the grouping gives no order.
  EXPECT_EQ(diskFree(got), bothHosts(GetParam()));
  EXPECT_EQ(got.size(), 32u);

  EXPECT_THAT(logs.messages(log::Level::Debug),
              ElementsAre("Query Database: " +
                              std::string(sqlFor(ver(), {.greenplum5 = segmentConfigSqlBelow6,
                                                         .greenplum6 = segmentConfigSql})),
                          "Query Database: " + std::string(segmentDiskFreeSql)));
}

// Each code maps to its number in either case; an unknown, empty or
// over-long code gives the default: status 0 (down), role 2 (mirror), mode 4
// (not syncing). The codes come as text here, so any length reaches the
// scraper.
TEST_P(SegmentTest, EveryCodeInEitherCaseAndTheDefaults) {
  struct Case {
    std::string status, role, mode;
    double wantStatus, wantRole, wantMode;
  };
  const std::vector<Case> cases{
      {"u", "p", "s", 1, 1, 1},
      {"d", "m", "r", 0, 2, 2},
      {"U", "P", "c", 1, 1, 3},
      {"D", "M", "n", 0, 2, 4},
      {"x", "x", "S", 0, 2, 1},
      {"", "", "C", 0, 2, 3},
      {std::string(16, 'u'), "pp", "x", 0, 2, 4},
      {"u", "p", "sr", 1, 1, 4},
      {"u", "p", std::string(100, 's'), 1, 1, 4},
  };
  std::string values;
  std::vector<SegmentRow> want;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string dbid = std::to_string(i + 1), host = "h" + dbid;
    values += (i ? ", (" : "(") + dbid + "::smallint, 0::smallint, '" + c.role + "', 'p', '" +
              c.mode + "', '" + c.status + "', 6000, '" + host + "', '" + host + "', '/d')";
    want.push_back(
        {{host, host, dbid, "0", "p", "6000", "/d"}, c.wantStatus, c.wantRole, c.wantMode});
  }
  testing::Shadow shadow("CREATE VIEW gp_segment_configuration AS SELECT * FROM (VALUES " + values +
                         ") AS t(dbid, content, role, preferred_role, mode, status, port, "
                         "hostname, address, datadir)");

  EXPECT_EQ(scrape(shadow.conninfo(GetParam())), std::nullopt);

  EXPECT_EQ(without(testing::emitted(sink), diskFreeFamily), segmentSamples(GetParam(), want));
}

TEST_P(SegmentTest, SkipsUnreadableRowsAndJoinsDiskFreeErrorFirst) {
  testing::SuperChange nullAddress(
      "INSERT INTO gp_segment_configuration VALUES (11, 4, 'p', 'p', 's', 'u', 6002, 'sdw3', "
      "NULL, '/data/primary/gpseg4')",
      "DELETE FROM gp_segment_configuration WHERE dbid = 11");
  testing::SuperChange nullHost(
      "INSERT INTO gp_toolkit.gp_disk_free_rows VALUES (4, NULL, '/dev/sdd1', 1048576)",
      "DELETE FROM gp_toolkit.gp_disk_free_rows WHERE dfsegment = 4");

  const MaybeError err = scrape(testing::conninfo(GetParam()));

  const auto got = testing::emitted(sink);
  EXPECT_EQ(without(got, diskFreeFamily), segmentSamples(GetParam(), fixtureSegments));
  EXPECT_EQ(diskFree(got), bothHosts(GetParam()));
  ASSERT_TRUE(err.has_value());
  // The disk free step's error comes first, then the configuration step's.
  const auto split = err->message.find("; ");
  ASSERT_NE(split, std::string::npos) << err->message;
  EXPECT_THAT(err->message.substr(0, split), HasSubstr("segment_hostname"));
  EXPECT_THAT(err->message.substr(0, split), HasSubstr("NULL"));
  EXPECT_THAT(err->message.substr(split + 2), HasSubstr("address"));
  EXPECT_THAT(err->message.substr(split + 2), HasSubstr("NULL"));
}

TEST_P(SegmentTest, BothQueriesFailingJoinDiskFreeErrorFirst) {
  testing::Shadow shadow(
      "CREATE VIEW gp_segment_configuration AS SELECT * FROM public.gp_segment_configuration "
      "WHERE 1 / (dbid - dbid) = 0");
  const std::string role = '"' + testing::role(GetParam()) + '"';
  testing::SuperChange revoke("REVOKE SELECT ON gp_toolkit.gp_disk_free FROM " + role,
                              "GRANT SELECT ON gp_toolkit.gp_disk_free TO " + role);

  const MaybeError err = scrape(shadow.conninfo(GetParam()));

  EXPECT_TRUE(sink.samples.empty());
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message, ::testing::MatchesRegex(
                                ".*permission denied for view gp_disk_free; .*division by zero.*"));
}

// On Greenplum 7 the disk free view runs a program on every segment host and
// is granted to no group role: a login role that holds only pg_monitor is
// refused it every cycle, and still gets the segments' samples.
TEST_P(SegmentTest, DiskFreeIsRefusedToARoleWithOnlyPgMonitor) {
  if (testing::majorVersion(GetParam()) < 7) GTEST_SKIP() << "the role plays Greenplum 7";
  const testing::PgMonitorRole monitor;
  const MaybeError err = scrape(monitor.conninfo());
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message, HasSubstr("permission denied for view gp_disk_free"));
  EXPECT_EQ(diskFree(testing::emitted(sink)), std::vector<Emitted>{});
  EXPECT_EQ(sink.samples.size(), 30u);
}

TEST_P(SegmentTest, EmptyConfigurationEmitsNothingAndNoError) {
  testing::Shadow shadow(
      "CREATE VIEW gp_segment_configuration AS SELECT * FROM public.gp_segment_configuration "
      "WHERE false");
  EXPECT_EQ(scrape(shadow.conninfo(GetParam())), std::nullopt);
  EXPECT_EQ(diskFree(testing::emitted(sink)), bothHosts(GetParam()));
  EXPECT_EQ(sink.samples.size(), 2u);
}

// Stand-ins for a configuration read that breaks off at its fourth row, which
// sleeps until something ends the statement. The server sends its output in
// blocks of 8 kB: long first and second rows push the whole first row out at
// once, while the rest waits in the server until the statement ends.
constexpr const char* stallingConfiguration = R"(
  CREATE FUNCTION stall_at(dbid smallint) RETURNS boolean LANGUAGE plpgsql VOLATILE AS $$
  BEGIN
    IF dbid = 3 THEN PERFORM pg_sleep(300); END IF;
    RETURN true;
  END $$;
  CREATE VIEW gp_segment_configuration AS
    SELECT dbid, content, role, preferred_role, mode, status, port, hostname,
           CASE WHEN dbid IN (1, 10) THEN repeat('a', 9000) ELSE address END AS address, datadir
      FROM public.gp_segment_configuration WHERE stall_at(dbid))";

std::vector<SegmentRow> withLongAddresses() {
  auto rows = fixtureSegments;
  rows[0].labels[1] = rows[1].labels[1] = std::string(9000, 'a');
  return rows;
}

TEST_P(SegmentTest, DeadlinePassingWhileRowsAreReadIsReported) {
  testing::Shadow shadow(stallingConfiguration);

  const MaybeError err = scrape(shadow.conninfo(GetParam()));

  // The rows that arrived stay; the deadline is the configuration step's
  // error; the disk free step still runs.
  const auto got = testing::emitted(sink);
  EXPECT_EQ(without(got, diskFreeFamily), segmentSamples(GetParam(), withLongAddresses(), 1));
  EXPECT_EQ(diskFree(got), bothHosts(GetParam()));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "query deadline of 2s exceeded");
}

TEST_P(SegmentTest, ServerErrorWhileRowsAreReadIsReported) {
  testing::Shadow shadow(stallingConfiguration);

  const MaybeError err = scrape(shadow.conninfo(GetParam(), "-c statement_timeout=500"));

  // The server sends the rows before the failing one, then its error.
  const auto got = testing::emitted(sink);
  EXPECT_EQ(without(got, diskFreeFamily), segmentSamples(GetParam(), withLongAddresses(), 3));
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message, HasSubstr("canceling statement due to statement timeout"));
}

TEST_P(SegmentTest, BackendTerminatedWhileRowsAreReadIsReported) {
  testing::Shadow shadow(stallingConfiguration);
  testing::SessionSet sessions;

  auto scraping =
      std::async(std::launch::async, [&] { return scrape(shadow.conninfo(GetParam())); });
  ASSERT_TRUE(sessions.eventually(
      "select pg_terminate_backend(pid) from pg_stat_activity where wait_event = 'PgSleep' and "
      "usename = '" +
      testing::role(GetParam()) + "'"));
  const MaybeError err = scraping.get();

  const auto got = testing::emitted(sink);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<Emitted>(got.begin(), got.begin() + 3),
            segmentSamples(GetParam(), withLongAddresses(), 1));
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message, HasSubstr("terminating connection due to administrator command"));
}

// In a database that stores bytes as they come, a host name that is not UTF-8.
class SegmentAsciiTest : public SegmentTest {
 protected:
  static void SetUpTestSuite() {
    database = new testing::ScratchDatabase(
        "tessellon_ascii", "ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
    testing::loadFixture("tessellon_ascii");
    // The last row of the table, so that the rows before it are all sent.
    testing::superExec("UPDATE gp_segment_configuration SET hostname = E'sdw1\\xff' WHERE dbid = 9",
                       "tessellon_ascii");
  }
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }
  static inline testing::ScratchDatabase* database = nullptr;
};

TEST_P(SegmentAsciiTest, RawBytesReachTheLabelAsReplacementCharacter) {
  EXPECT_EQ(scrape(testing::conninfo(GetParam(), "tessellon_ascii") + " client_encoding=SQL_ASCII"),
            std::nullopt);

  auto table = fixtureSegments;
  table[9].labels[0] = "sdw1\xEF\xBF\xBD";
  EXPECT_EQ(without(testing::emitted(sink), diskFreeFamily), segmentSamples(GetParam(), table));
}

TEST_P(SegmentAsciiTest, UnconvertibleRowEndsTheStreamWithAnError) {
  const MaybeError err = scrape(testing::conninfo(GetParam(), "tessellon_ascii"));

  EXPECT_EQ(without(testing::emitted(sink), diskFreeFamily),
            segmentSamples(GetParam(), fixtureSegments, 9));
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message, HasSubstr("invalid byte sequence for encoding \"UTF8\": 0xff"));
}

INSTANTIATE_TEST_SUITE_P(Versions, SegmentTest, testing::everyShape, testing::versionName);
INSTANTIATE_TEST_SUITE_P(Versions, SegmentAsciiTest, ::testing::Values(Gp::V6, Gp::V5),
                         testing::versionName);

}  // namespace
}  // namespace tessellon::collector
