#include "collector/database_size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "integration/scrapers/scraper_harness.h"
#include "support/connection_sources.h"
#include "support/exporter_process.h"

namespace tessellon::collector {
namespace {

using namespace testing::scraper_test_names;
using ::testing::Not;

// The table counts read from each database labelled by the scraper.
std::map<std::string, double> tableCounts(const testing::VectorSink& sink) {
  std::map<std::string, double> out;
  for (const auto& e : testing::emitted(sink)) {
    if (e.family == "greenplum_node_database_table_total_count") out[e.labels.at(0)] = e.value;
  }
  return out;
}

// The sizes of the databases as the server reports them, in MB.
double sizeMb(const std::string& name) {
  return std::stod(testing::superExec("select pg_database_size('" + name + "') / (1024 * 1024)"));
}

// The scraper is given the configured connection as the collector's source;
// the shared handle uses the same string.
class DatabaseSizeTest : public testing::ScraperTest<databaseSizeScraper> {
 protected:
  MaybeError scrapeConfigured(const std::string& dsn) {
    auto db = sql::Handle::open(dsn);
    return databaseSizeScraper(testing::fixedSource(dsn)).Scrape(*db, sink, ver());
  }

  // The user tables the shape's role counts in a database holding the fixture:
  // the newer shapes' roles also see their own pg_stat_activity and pg_locks.
  double fixtureTables() const { return ver() < 7 ? 11 : 13; }
};

TEST_P(DatabaseSizeTest, ReportsSizesTableCountsAndRates) {
  EXPECT_EQ(scrapeConfigured(testing::conninfo(GetParam())), std::nullopt);

  const auto got = testing::emitted(sink);
  ASSERT_EQ(got.size(), 6u);
  // The toolkit's view leaves out template0, template1 and postgres.
  const std::vector<std::string> names{"gpdb_empty", "gpdb_sales"};
  const std::vector<double> counts{0, 3};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(got[i],
              (Emitted{"greenplum_node_database_name_mb_size", {names[i]}, sizeMb(names[i])}));
    EXPECT_EQ(got[2 + i],
              (Emitted{"greenplum_node_database_table_total_count", {names[i]}, counts[i]}));
  }
  EXPECT_EQ(got[4].family, "greenplum_server_database_hit_cache_percent_rate");
  EXPECT_EQ(got[5].family, "greenplum_server_database_transition_commit_percent_rate");
  for (const auto& rate : {got[4], got[5]}) {
    EXPECT_TRUE(rate.labels.empty());
    EXPECT_GT(rate.value, 0);
    EXPECT_LE(rate.value, 100);
  }
}

// Each database is counted over a connection to it that keeps every other
// setting of the configured one: whatever the configured database, the user
// name or the database's own name, and in either form of connection string.
TEST_P(DatabaseSizeTest, CountsEachDatabaseOverItsOwnConnection) {
  testing::ScratchDatabase postgres2("postgres2");
  testing::superExec(
      "CREATE TABLE a (x int); CREATE TABLE b (x int); GRANT SELECT ON a, b TO PUBLIC",
      "postgres2");
  testing::ScratchDatabase redirecting("x?host=127.0.0.2&x=");
  testing::ScratchDatabase configured("tessellon_configured");
  testing::loadFixture("tessellon_configured");
  testing::SuperChange postgresUser(
      "CREATE ROLE postgres_monitor LOGIN PASSWORD 'pm-secret'; "
      "ALTER ROLE postgres_monitor SET search_path = " +
          testing::role(GetParam()) + ", public, pg_catalog; GRANT \"" + testing::role(GetParam()) +
          "\" TO postgres_monitor",
      "DROP ROLE postgres_monitor");
  const auto& c = testing::cluster();
  const std::string postgresUserUrl = "postgresql://postgres_monitor:pm-secret@" + c.host + ":" +
                                      std::to_string(c.port) + "/postgres";

  const std::map<std::string, double> want{{"gpdb_empty", 0},
                                           {"gpdb_sales", 3},
                                           {"postgres2", 2},
                                           {"tessellon_configured", fixtureTables()},
                                           {"x?host=127.0.0.2&x=", 0}};
  struct Case {
    const char* name;
    std::string dsn;
    std::string password;
  };
  const Case cases[] = {
      {"key=value", testing::conninfo(GetParam()), testing::password(GetParam())},
      {"URL", testing::url(GetParam()), testing::password(GetParam())},
      {"configured database not named postgres", testing::url(GetParam(), "tessellon_configured"),
       testing::password(GetParam())},
      {"user name beginning with postgres", postgresUserUrl, "pm-secret"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sink.samples.clear();
    EXPECT_EQ(scrapeConfigured(k.dsn), std::nullopt);
    EXPECT_EQ(tableCounts(sink), want);

    // Each connection is logged with its database and without the password.
    int connectionLines = 0;
    for (const auto& line : logs.messages(log::Level::Debug)) {
      EXPECT_THAT(line, Not(HasSubstr(k.password)));
      if (line.starts_with("Connection string is : ")) {
        ++connectionLines;
        EXPECT_THAT(line, HasSubstr("password=********"));
      }
    }
    EXPECT_GE(connectionLines, 5);
  }
  EXPECT_THAT(logs.messages(log::Level::Debug),
              ::testing::Contains(HasSubstr("dbname=x?host=127.0.0.2&x=")));
}

// The size query's rows: one with a NULL name is skipped, one naming a
// database that cannot be reached gets its size but no count. Errors come in
// row order, then the count errors.
TEST_P(DatabaseSizeTest, SkipsUnreadableRowsAndUncountableDatabases) {
  constexpr const char* fixtureView =
      "CREATE OR REPLACE VIEW gp_toolkit.gp_size_of_database AS "
      "SELECT d.datname AS sodddatname, pg_database_size(d.oid) AS sodddatsize "
      "FROM pg_catalog.pg_database d WHERE d.datname NOT IN ('template0', 'template1', "
      "'postgres') ORDER BY d.datname";
  testing::SuperChange extraRows(
      "CREATE OR REPLACE VIEW gp_toolkit.gp_size_of_database AS "
      "SELECT * FROM (SELECT d.datname AS sodddatname, pg_database_size(d.oid) AS sodddatsize "
      "FROM pg_catalog.pg_database d WHERE d.datname NOT IN ('template0', 'template1', "
      "'postgres') ORDER BY d.datname) s "
      "UNION ALL SELECT NULL, 1048576 UNION ALL SELECT 'tessellon_missing', 2097152",
      fixtureView);

  const MaybeError err = scrapeConfigured(testing::conninfo(GetParam()));

  const auto got = testing::emitted(sink);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[2], (Emitted{"greenplum_node_database_name_mb_size", {"tessellon_missing"}, 2}));
  EXPECT_EQ(tableCounts(sink),
            (std::map<std::string, double>{{"gpdb_empty", 0}, {"gpdb_sales", 3}}));
  EXPECT_EQ(got[5].family, "greenplum_server_database_hit_cache_percent_rate");
  EXPECT_EQ(got[6].family, "greenplum_server_database_transition_commit_percent_rate");
  ASSERT_TRUE(err.has_value());
  const auto split = err->message.find("; ");
  ASSERT_NE(split, std::string::npos) << err->message;
  EXPECT_THAT(err->message.substr(0, split), HasSubstr("NULL"));
  EXPECT_THAT(err->message.substr(split + 2),
              HasSubstr("database \"tessellon_missing\" does not exist"));
}

TEST_P(DatabaseSizeTest, FailedSizeQueryEmitsNothing) {
  testing::SuperChange revoke("REVOKE SELECT ON gp_toolkit.gp_size_of_database FROM PUBLIC",
                              "GRANT SELECT ON gp_toolkit.gp_size_of_database TO PUBLIC");
  const MaybeError err = scrapeConfigured(testing::conninfo(GetParam()));
  EXPECT_TRUE(sink.samples.empty());
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message, HasSubstr("permission denied for view gp_size_of_database"));
}

// The connection to each database is bounded by the cycle's deadline as the
// shared one is: a server that accepts and never answers holds it no longer.
TEST_P(DatabaseSizeTest, PerDatabaseConnectionsEndByTheCyclesDeadline) {
  testing::BoundPort silent(/*listening=*/true);
  ASSERT_TRUE(silent.ok());
  const std::string silentDsn =
      "postgresql://u@127.0.0.1:" + std::to_string(silent.port()) + "/postgres?sslmode=disable";
  auto db = sql::Handle::open(testing::conninfo(GetParam()));
  ASSERT_FALSE(db->ping());
  db->setDeadline(Deadline{std::chrono::steady_clock::now() + std::chrono::seconds(1),
                           "scrape deadline of 1s exceeded"});
  const auto start = std::chrono::steady_clock::now();
  const MaybeError err =
      databaseSizeScraper(testing::fixedSource(silentDsn)).Scrape(*db, sink, ver());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, ::testing::StartsWith("scrape deadline of 1s exceeded"));
  EXPECT_TRUE(tableCounts(sink).empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, DatabaseSizeTest, testing::everyShape, testing::versionName);

}  // namespace
}  // namespace tessellon::collector
