#include "collector/max_connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/scrapers/scraper_harness.h"

namespace tessellon::collector {
namespace {

using namespace testing::scraper_test_names;

// The test server runs with max_connections 250 and
// superuser_reserved_connections 3. The steps are also run one by one, on
// the test's own handle.
class MaxConnectionsTest : public testing::ScraperTest<maxConnScraper> {
 protected:
  std::unique_ptr<sql::Handle> db = sql::Handle::open(testing::conninfo(GetParam()));
};

TEST_P(MaxConnectionsTest, ReportsTheSlotsLeftToOrdinaryRoles) {
  EXPECT_EQ(scrape(), std::nullopt);

  EXPECT_THAT(testing::emitted(sink),
              ElementsAre(Emitted{"greenplum_cluster_max_connections", {}, 247}));
  // Two statements, each its own query, each logged.
  EXPECT_THAT(logs.messages(log::Level::Debug),
              ElementsAre("Query Database: " + std::string(maxConnectionsSql),
                          "Query Database: " + std::string(reservedConnectionsSql)));
  EXPECT_TRUE(logs.at(log::Level::Warn).empty());
}

struct ShowCase {
  const char* statement;
  double value;
  const char* error;  // a part of the expected message; "" for none
};

TEST_P(MaxConnectionsTest, ShowConnectionsReadsOneNumberOrFails) {
  const ShowCase cases[] = {
      {"show max_connections", 250, ""},
      {"show superuser_reserved_connections", 3, ""},
      // Rejected by the server: its own message comes back.
      {"show no_such_setting", 0, "unrecognized configuration parameter \"no_such_setting\""},
      {"select 1 where false", 0, "select 1 where false not found"},
      // A value that is not a number fails the read.
      {"select 'x7'", 0, "x7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const Result<double> got = showConnections(*db, c.statement);
    EXPECT_EQ(got.value, c.value);
    if (*c.error == '\0') {
      EXPECT_EQ(got.error, std::nullopt);
    } else {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_NE(got.error->message.find(c.error), std::string::npos) << got.error->message;
    }
  }
  // The handle is free again after every case.
  EXPECT_EQ(showConnections(*db, "show max_connections").value, 250);
}

TEST_P(MaxConnectionsTest, FailingReservedCountWarnsAndReportsTheFullLimit) {
  EXPECT_EQ(reportMaxConnections(*db, sink, "show max_connections", "show no_such_setting"),
            std::nullopt);

  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].value, 250);
  const auto warnings = logs.at(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The error's text and nothing else.
  EXPECT_EQ(warnings[0].message, showConnections(*db, "show no_such_setting").error->message);
  EXPECT_TRUE(warnings[0].source.starts_with("max_connections.cpp:")) << warnings[0].source;
}

TEST_P(MaxConnectionsTest, ReservedCountWithoutRowWarnsWithItsNotFoundError) {
  EXPECT_EQ(reportMaxConnections(*db, sink, "show max_connections", "select 1 where false"),
            std::nullopt);
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].value, 250);
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{"select 1 where false not found"});
}

TEST_P(MaxConnectionsTest, FailingLimitEmitsNothingAndSendsNoSecondStatement) {
  const MaybeError err = reportMaxConnections(*db, sink, "show no_such_setting",
                                              "show superuser_reserved_connections");
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->message.find("no_such_setting"), std::string::npos) << err->message;
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(logs.messages(log::Level::Debug),
            std::vector<std::string>{"Query Database: show no_such_setting"});
  EXPECT_TRUE(logs.at(log::Level::Warn).empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, MaxConnectionsTest, testing::everyShape, testing::versionName);

}  // namespace
}  // namespace tessellon::collector
