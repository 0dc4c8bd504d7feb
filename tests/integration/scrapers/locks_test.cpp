#include "collector/locks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "integration/scrapers/scraper_harness.h"
#include "support/sessions.h"

namespace tessellon::collector {
namespace {

using namespace testing::scraper_test_names;

constexpr const char* locksFamily = "greenplum_server_locks_table_detail";

// The fixture's autovacuum worker on the Greenplum 7 and Cloudberry shapes:
// no user, on a catalogue table, started 10 minutes before the fixture is
// read.
const std::vector<std::string> fixtureAutovacuum{
    "4194305",
    "postgres",
    "",
    "relation",
    "ShareUpdateExclusiveLock",
    "",
    "active",
    "get_lock",
    "autovacuum: VACUUM ANALYZE pg_catalog.pg_statistic"};

// Checks that e is the fixture's autovacuum worker, started 10 minutes before
// a moment between `before` and `after` (Unix seconds).
void expectFixtureAutovacuum(const Emitted& e, double before, double after) {
  EXPECT_EQ(e.family, locksFamily);
  EXPECT_EQ(e.labels, fixtureAutovacuum);
  EXPECT_GE(e.value, before - 601);
  EXPECT_LE(e.value, after - 599);
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool newer(Gp gp) {
  return gp == Gp::V7 || gp == Gp::Cb2;
}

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

  // What the scraper pushed for the test's own sessions: on the newer shapes
  // the fixture's autovacuum worker comes first (the earliest start) and is
  // checked and left out here.
  std::vector<Emitted> sessionSamples() {
    std::vector<Emitted> got = testing::emitted(sink);
    if (newer(GetParam())) {
      EXPECT_FALSE(got.empty());
      if (got.empty()) return got;
      EXPECT_EQ(got.front().labels, fixtureAutovacuum);
      got.erase(got.begin());
    }
    return got;
  }

  testing::SessionSet sessions;
};

TEST_P(LocksTest, NoOtherSessionHoldsALock) {
  // The scraper's own session holds locks while it reads pg_locks; they are
  // left out.
  EXPECT_EQ(scrape(), std::nullopt);
  EXPECT_EQ(sessionSamples(), std::vector<Emitted>{});
}

// A session whose role was dropped while it held a lock has no user name:
// it is served with an empty one, and the rows after it are still read.
TEST_P(LocksTest, SessionWithoutUserIsServedWithAnEmptyUserName) {
  const std::string lockQuery = "begin; select pg_advisory_xact_lock(4711)";
  auto& orphan = sessions.openWithoutUser(lockQuery);
  auto& holder = sessions.open(testing::conninfo(GetParam()));
  const std::string holderQuery = "begin; lock table h8_locks_held in access share mode";
  holder.exec(holderQuery);

  EXPECT_EQ(scrape(), std::nullopt);
  EXPECT_TRUE(logs.at(log::Level::Error).empty());
  EXPECT_EQ(sessionSamples(),
            (std::vector<Emitted>{
                {locksFamily,
                 {std::to_string(orphan.pid()), "postgres", "", "advisory", "ExclusiveLock", "",
                  state("idle in transaction"), "get_lock", idleInTransaction(lockQuery)},
                 startOf(orphan)},
                {locksFamily,
                 {std::to_string(holder.pid()), "postgres", testing::role(GetParam()), "relation",
                  "AccessShareLock", "", state("idle in transaction"), "get_lock",
                  idleInTransaction(holderQuery)},
                 startOf(holder)},
            }));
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
  const std::vector<Emitted> got = sessionSamples();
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
  const std::vector<Emitted> got = sessionSamples();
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

// Greenplum 7 and Cloudberry: pg_locks on the coordinator holds every
// segment's rows, with the segments' own pids and the session id of the
// coordinator session each works for.
using SegmentLocksTest = LocksTest;

// Lock columns (locktype, database, relation, transactionid, mode, granted,
// fastpath) of a segment's row.
constexpr std::string_view waitForRowLock =
    "'transactionid', NULL::oid, NULL::oid, '9999'::xid, 'ShareLock', false, false";
constexpr std::string_view heldOnHeld =
    "'relation', (SELECT oid FROM pg_database WHERE datname = 'postgres'), "
    "'h8_locks_held'::regclass, NULL::xid, 'RowExclusiveLock', true, false";
constexpr std::string_view heldOnFree =
    "'relation', (SELECT oid FROM pg_database WHERE datname = 'postgres'), "
    "'h8_locks_free'::regclass, NULL::xid, 'AccessExclusiveLock', true, false";

// The server's own processes hold locks too: an autovacuum worker on the
// coordinator is shown, without a user. Segment rows of no coordinator
// session (one with a pid equal to the worker's) are not.
TEST_P(SegmentLocksTest, AutovacuumWorkerIsShownAndSegmentsOwnProcessesAreNot) {
  const double before = std::floor(unixNow());
  EXPECT_EQ(scrape(), std::nullopt);
  const double after = std::ceil(unixNow());
  EXPECT_TRUE(logs.at(log::Level::Error).empty());
  const std::vector<Emitted> got = testing::emitted(sink);
  ASSERT_EQ(got.size(), 1u);
  expectFixtureAutovacuum(got[0], before, after);
}

// An UPDATE waiting for a row lock on a segment (the global deadlock detector
// on): the coordinator's session shows no wait; the segment's row is served
// under the session's pid, with its database, as the lock it waits for.
TEST_P(SegmentLocksTest, WaitOnASegmentOnlyIsAWaitLockOfItsSession) {
  auto& updater = sessions.open(testing::conninfo(GetParam()));
  const std::string query = "select pg_sleep(600) /* update h8_locks_held */";
  updater.send(query);
  ASSERT_TRUE(sessions.isActive(updater));
  const std::string sessionId = sessions.sessionId(updater);
  const testing::SegmentLock held(2, 4194308, sessionId, heldOnHeld);
  const testing::SegmentLock waits(2, 4194308, sessionId, waitForRowLock);

  EXPECT_EQ(scrape(), std::nullopt);
  const std::string pid = std::to_string(updater.pid());
  const std::string role = testing::role(GetParam());
  EXPECT_EQ(
      sorted(sessionSamples()),
      (std::vector<Emitted>{
          {locksFamily,
           {pid, "postgres", role, "relation", "RowExclusiveLock", "", "active", "get_lock", query},
           startOf(updater)},
          {locksFamily,
           {pid, "postgres", role, "transactionid", "ShareLock", "", "active", "wait_lock", query},
           startOf(updater)},
      }));
}

// A segment's pid can equal a coordinator pid: the row belongs to the session
// whose id it carries, not to the coordinator process with that pid.
TEST_P(SegmentLocksTest, SegmentRowGoesToItsSessionNotToTheCoordinatorPid) {
  auto& holder = sessions.open(testing::conninfo(GetParam()));
  const std::string holderQuery = "begin; lock table h8_locks_held in access share mode";
  holder.exec(holderQuery);
  auto& other = sessions.open(testing::conninfo(GetParam()));
  const std::string otherQuery = "begin; select 1";
  other.exec(otherQuery);
  const testing::SegmentLock lock(3, holder.pid(), sessions.sessionId(other), heldOnFree);
  EXPECT_EQ(scrape(), std::nullopt);
  const std::string role = testing::role(GetParam());
  EXPECT_EQ(sorted(sessionSamples()),
            sorted({
                {locksFamily,
                 {std::to_string(holder.pid()), "postgres", role, "relation", "AccessShareLock", "",
                  "idle in transaction", "get_lock", holderQuery},
                 startOf(holder)},
                {locksFamily,
                 {std::to_string(other.pid()), "postgres", role, "relation", "AccessExclusiveLock",
                  "", "idle in transaction", "get_lock", otherQuery},
                 startOf(other)},
            }));
}

INSTANTIATE_TEST_SUITE_P(Versions, SegmentLocksTest, ::testing::Values(Gp::V7, Gp::Cb2),
                         testing::versionName);

}  // namespace
}  // namespace tessellon::collector
