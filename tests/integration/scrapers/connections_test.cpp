#include "collector/connections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/scrape.h"
#include "integration/scrapers/scraper_harness.h"
#include "support/sessions.h"

namespace tessellon::collector {
namespace {

using namespace testing::scraper_test_names;

struct Counts {
  double total, idle, active, running, waiting;
  bool operator==(const Counts&) const = default;
};

void PrintTo(const Counts& c, std::ostream* os) {
  *os << "total " << c.total << ", idle " << c.idle << ", active " << c.active << ", running "
      << c.running << ", waiting " << c.waiting;
}

class ConnectionsTest : public testing::ScraperTest<connectionsScraper> {
 protected:
  void SetUp() override {
    sessions.observer().exec(
        "create table h8_connections_held(); grant all on h8_connections_held to \"" +
        testing::role(GetParam()) + "\"");
  }
  void TearDown() override {
    sessions.closeAll();
    sessions.observer().exec("drop table h8_connections_held");
  }

  // Scrapes and checks the five families, in their order, with no error;
  // their help texts are in the whole catalogue's golden file.
  Counts scrapeCounts() {
    EXPECT_EQ(scrape(), std::nullopt);
    const std::vector<std::string> families{
        "greenplum_cluster_total_connections",   "greenplum_cluster_idle_connections",
        "greenplum_cluster_active_connections",  "greenplum_cluster_running_connections",
        "greenplum_cluster_waiting_connections",
    };
    std::vector<std::string> got;
    for (const auto& e : testing::emitted(sink)) {
      got.push_back(e.family);
      EXPECT_TRUE(e.labels.empty());
    }
    EXPECT_EQ(got, families);
    if (sink.samples.size() != 5) return {};
    return {sink.samples[0].value, sink.samples[1].value, sink.samples[2].value,
            sink.samples[3].value, sink.samples[4].value};
  }

  testing::SessionSet sessions;
};

TEST_P(ConnectionsTest, OwnSessionIsLeftOut) {
  // Only the observer (idle) besides the scraper's own session.
  EXPECT_EQ(scrapeCounts(), (Counts{1, 1, 0, 0, 0}));
}

TEST_P(ConnectionsTest, CountsIdleRunningAndWaitingSessions) {
  const std::string tcp = testing::conninfo(GetParam());
  sessions.open(tcp);
  sessions.open(tcp);
  // Idle inside a transaction: idle by its state from version 6 on; below 6
  // its query text is "<IDLE> in transaction", which is not the idle marker.
  // The waiters wait on a heavyweight lock: waiting on every shape.
  sessions.open(tcp).exec("begin; lock table h8_connections_held in access exclusive mode");
  for (int i = 0; i < 2; ++i) {
    auto& waiter = sessions.open(tcp);
    waiter.send("begin; lock table h8_connections_held in access share mode");
    ASSERT_TRUE(sessions.waitsForLock(waiter));
  }
  for (int i = 0; i < 3; ++i) {
    auto& runner = sessions.open(tcp);
    runner.send("select pg_sleep(600)");
    ASSERT_TRUE(sessions.isActive(runner));
  }

  // Observer, 2 idle, 1 idle in transaction, 2 waiting, 3 running.
  if (GetParam() != Gp::V5) {
    EXPECT_EQ(scrapeCounts(), (Counts{9, 4, 5, 3, 2}));
  } else {
    EXPECT_EQ(scrapeCounts(), (Counts{9, 3, 6, 4, 2}));
  }
}

// The server's own processes (background writer, checkpointer, WAL writer,
// logical replication launcher, a WAL sender) are no connections.
TEST_P(ConnectionsTest, ServerProcessesAreNotCounted) {
  const auto& walSender = sessions.open(testing::walSenderConninfo());
  ASSERT_TRUE(sessions.eventually("select exists(select 1 from pg_stat_activity where pid = " +
                                  std::to_string(walSender.pid()) +
                                  " and backend_type = 'walsender')"));
  ASSERT_EQ(sessions.observer().exec("select count(*) > 3 from pg_stat_activity where "
                                     "backend_type <> 'client backend'"),
            "t");
  EXPECT_EQ(scrapeCounts(), (Counts{1, 1, 0, 0, 0}));
}

TEST_P(ConnectionsTest, FailingQueryEmitsNothingAndLogsOnlyTheQuery) {
  const MaybeError err = scrape(testing::conninfo(GetParam()), otherVer());
  EXPECT_TRUE(err.has_value());
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_TRUE(logs.at(log::Level::Error).empty());
  EXPECT_THAT(logs.messages(log::Level::Debug),
              ElementsAre("Query Database: " +
                          std::string(sqlFor(otherVer(), {.greenplum5 = connectionsSqlBelow6,
                                                          .greenplum6 = connectionsSql,
                                                          .postgres12 = connectionsSqlFrom7}))));
}

INSTANTIATE_TEST_SUITE_P(Versions, ConnectionsTest, testing::everyShape, testing::versionName);

// Greenplum 7 and Cloudberry: with the global deadlock detector on, an UPDATE
// that waits for a row lock waits on a segment; its coordinator session shows
// no wait event, and the segment's ungranted lock row carries its session id.
using SegmentWaitsTest = ConnectionsTest;

TEST_P(SegmentWaitsTest, WaitOnASegmentOnlyCountsAsWaiting) {
  const std::string tcp = testing::conninfo(GetParam());
  auto& waiter = sessions.open(tcp);
  waiter.send("select pg_sleep(600) /* update waiting on segment 2 */");
  ASSERT_TRUE(sessions.isActive(waiter));
  auto& runner = sessions.open(tcp);
  runner.send("select pg_sleep(600) /* update holding its row locks */");
  ASSERT_TRUE(sessions.isActive(runner));
  const testing::SegmentLock wait(
      2, 4194308, sessions.sessionId(waiter),
      "'transactionid', NULL::oid, NULL::oid, '9999'::xid, 'ShareLock', false, false");
  // Granted locks on a segment are no wait.
  const testing::SegmentLock held(
      2, 4194309, sessions.sessionId(runner),
      "'relation', (SELECT oid FROM pg_database WHERE datname = 'postgres'), "
      "'h8_connections_held'::regclass, NULL::xid, 'RowExclusiveLock', true, false");

  // Observer, the runner, the waiter.
  EXPECT_EQ(scrapeCounts(), (Counts{3, 1, 2, 1, 1}));
}

INSTANTIATE_TEST_SUITE_P(Versions, SegmentWaitsTest, ::testing::Values(Gp::V7, Gp::Cb2),
                         testing::versionName);

}  // namespace
}  // namespace tessellon::collector
