#include "collector/locks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/scrapers/scraper_harness.h"
#include "support/sessions.h"

namespace tessellon::collector {
namespace {

using namespace testing::scraper_test_names;

constexpr const char* locksFamily = "greenplum_server_locks_table_detail";

// Sorted by labels, to compare groups whose start is the same.
std::vector<Emitted> sorted(std::vector<Emitted> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.labels < b.labels; });
  return v;
}

class LocksTest : public testing::ScraperTest<locksScraper> {
 protected:
  void SetUp() override {
    sessions.observer().exec(
        "create table h8_locks_held(); create table h8_locks_free(); "
        "grant all on h8_locks_held, h8_locks_free to \"" +
        testing::role(GetParam()) + "\"");
  }
  void TearDown() override {
    sessions.closeAll();
    sessions.observer().exec("drop table h8_locks_held, h8_locks_free");
  }

  // The state label: older clusters have no session state.
  std::string state(std::string_view onV6) const {
    return GetParam() != Gp::V5 ? std::string(onV6) : "unkown";
  }
  // The query label of a session idle in its transaction: older clusters
  // show a marker instead of the last statement.
  std::string idleInTransaction(std::string_view lastQuery) const {
    return GetParam() != Gp::V5 ? std::string(lastQuery) : "<IDLE> in transaction";
  }

  // The earlier of the session's query and transaction start, whole seconds.
  double startOf(const testing::Session& s) {
    return std::stod(sessions.observer().exec(
        "select floor(extract(epoch from least(query_start, xact_start))) from pg_stat_activity "
        "where pid = " +
        std::to_string(s.pid())));
  }

  testing::SessionSet sessions;
};

TEST_P(LocksTest, NoOtherSessionHoldsALock) {
  // The scraper's own session holds locks while it reads pg_locks; they are
  // left out.
  EXPECT_EQ(scrape(), std::nullopt);
  EXPECT_EQ(testing::emitted(sink), std::vector<Emitted>{});
}

TEST_P(LocksTest, ReportsHeldAndAwaitedLocksWithTheWaitingQueryText) {
  const std::string role = testing::role(GetParam());
  auto& holder = sessions.open(testing::conninfo(GetParam()));
  const std::string holderQuery = "begin; lock table h8_locks_held in access exclusive mode";
  holder.exec(holderQuery);

  // Holds one lock and waits for another; its query text has line breaks
  // and both kinds of quotes.
  auto& waiter = sessions.open(testing::conninfo(GetParam()));
  waiter.exec("begin; lock table h8_locks_free in access share mode");
  const std::string waitingQuery =
      "/* waits for \"held\" 'lock' */\nlock table h8_locks_held\n\tin access share mode";
  waiter.send(waitingQuery);
  ASSERT_TRUE(sessions.waitsForLock(waiter));

  EXPECT_EQ(scrape(), std::nullopt);

  const std::string holderPid = std::to_string(holder.pid());
  const std::string waiterPid = std::to_string(waiter.pid());
  const double holderStart = startOf(holder);
  const double waiterStart = startOf(waiter);
  // One group per pid, lock type, mode and status, the earliest start first.
  const std::vector<Emitted> got = testing::emitted(sink);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0],
            (Emitted{locksFamily,
                     {holderPid, "postgres", role, "relation", "AccessExclusiveLock", "",
                      state("idle in transaction"), "get_lock", idleInTransaction(holderQuery)},
                     holderStart}));
  EXPECT_EQ(sorted({got[1], got[2]}),
            (std::vector<Emitted>{
                {locksFamily,
                 {waiterPid, "postgres", role, "relation", "AccessShareLock", "", state("active"),
                  "get_lock", waitingQuery},
                 waiterStart},
                {locksFamily,
                 {waiterPid, "postgres", role, "relation", "AccessShareLock", "", state("active"),
                  "wait_lock", waitingQuery},
                 waiterStart},
            }));
}

TEST_P(LocksTest, ValueIsTheTransactionStartWhenEarlierThanTheQuery) {
  auto& holder = sessions.open(testing::conninfo(GetParam()));
  // The transaction starts a second and more before the statement that now
  // runs, so the two starts fall into different whole seconds.
  holder.exec("begin; lock table h8_locks_held in access exclusive mode; select pg_sleep(1.1)");
  holder.exec("select 1");
  const double xactStart = std::stod(sessions.observer().exec(
      "select floor(extract(epoch from xact_start)) from pg_stat_activity where pid = " +
      std::to_string(holder.pid())));
  const double queryStart = std::stod(sessions.observer().exec(
      "select floor(extract(epoch from query_start)) from pg_stat_activity where pid = " +
      std::to_string(holder.pid())));
  ASSERT_LT(xactStart, queryStart);

  EXPECT_EQ(scrape(), std::nullopt);
  const std::vector<Emitted> got = testing::emitted(sink);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].family, locksFamily);
  EXPECT_EQ(got[0].value, xactStart);
  EXPECT_EQ(got[0].labels.at(8), idleInTransaction("select 1"));
}

TEST_P(LocksTest, FailingQueryIsLoggedAndReturned) {
  const MaybeError err = scrape(testing::conninfo(GetParam()), otherVer());

  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(logs.messages(log::Level::Error),
            std::vector<std::string>{"get metrics for scraper, error:" + err->message});
  expectErrorLinesFrom("locks.cpp");
}

INSTANTIATE_TEST_SUITE_P(Versions, LocksTest, testing::everyShape, testing::versionName);

}  // namespace
}  // namespace tessellon::collector
