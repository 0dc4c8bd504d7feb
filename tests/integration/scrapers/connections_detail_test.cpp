#include "collector/connections_detail.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "collector/scrape.h"
#include "integration/scrapers/scraper_harness.h"
#include "support/sessions.h"

namespace tessellon::collector {
namespace {

using namespace testing::scraper_test_names;

struct Load {
  double total, idle, active;
  bool operator==(const Load&) const = default;
};

void PrintTo(const Load& l, std::ostream* os) {
  *os << "total " << l.total << ", idle " << l.idle << ", active " << l.active;
}

// One breakdown as pushed: per group the total, idle and active samples with
// the same label, then the count of groups.
struct Breakdown {
  std::map<std::string, Load> groups;
  double count = -1;
};

// Reads one breakdown from samples[at...] and advances `at` past it.
Breakdown readBreakdown(const std::vector<metrics::Sample>& samples, std::size_t& at,
                        const metrics::Desc& total, const metrics::Desc& idle,
                        const metrics::Desc& active, const metrics::Desc& count) {
  Breakdown out;
  while (at + 2 < samples.size() && samples[at].desc == &total) {
    const auto& label = samples[at].labelValues.at(0);
    EXPECT_EQ(samples[at + 1].desc, &idle);
    EXPECT_EQ(samples[at + 2].desc, &active);
    EXPECT_EQ(samples[at + 1].labelValues.at(0), label);
    EXPECT_EQ(samples[at + 2].labelValues.at(0), label);
    EXPECT_FALSE(out.groups.contains(label)) << "group repeated: " << label;
    out.groups[label] = {samples[at].value, samples[at + 1].value, samples[at + 2].value};
    at += 3;
  }
  if (at < samples.size() && samples[at].desc == &count) {
    EXPECT_TRUE(samples[at].labelValues.empty());
    out.count = samples[at++].value;
  } else {
    ADD_FAILURE() << "no count sample of " << count.fqName();
  }
  return out;
}

class ConnectionsDetailTest : public testing::ScraperTest<connectionsDetailScraper> {
 protected:
  Gp other() const { return GetParam() == Gp::V6 ? Gp::V5 : Gp::V6; }

  // Scrapes; checks the push order (per user, its count, per client, its
  // count) and returns both breakdowns.
  std::pair<Breakdown, Breakdown> scrapeBreakdowns() {
    EXPECT_EQ(scrape(), std::nullopt);
    std::size_t at = 0;
    Breakdown byUser = readBreakdown(sink.samples, at, totalPerUserDesc, idlePerUserDesc,
                                     activePerUserDesc, totalCountOnlineUsersDesc);
    Breakdown byClient = readBreakdown(sink.samples, at, totalPerClientDesc, idlePerClientDesc,
                                       activePerClientDesc, totalCountClientDesc);
    EXPECT_EQ(at, sink.samples.size()) << "samples after the client count";
    return {byUser, byClient};
  }

  // The scraper's own session (active) and the observer's (the superuser's,
  // idle, over the socket, so with no client address) and nothing else.
  void expectOnlyOwnAndObserverSessions(const Breakdown& byUser, const Breakdown& byClient) const {
    const std::string super = testing::cluster().superuser;
    EXPECT_EQ(byUser.groups, (std::map<std::string, Load>{{testing::role(GetParam()), {1, 0, 1}},
                                                          {super, {1, 1, 0}}}));
    EXPECT_EQ(byUser.count, 2);
    EXPECT_EQ(byClient.groups, (std::map<std::string, Load>{{"", {1, 1, 0}}}));
    EXPECT_EQ(byClient.count, 1);
  }

  testing::SessionSet sessions;
};

TEST_P(ConnectionsDetailTest, OwnSessionCountsPerUserButNotPerClient) {
  const auto [byUser, byClient] = scrapeBreakdowns();
  // The scraper's session runs its query, so it is active; the observer is
  // the superuser's idle session over the socket.
  expectOnlyOwnAndObserverSessions(byUser, byClient);
}

// The server's own processes have no client address and mostly no user;
// the logical replication launcher and a WAL sender run as the superuser.
// None of them is a session of a user or a client.
TEST_P(ConnectionsDetailTest, ServerProcessesAreNoUsersOrClients) {
  const auto& walSender = sessions.open(testing::walSenderConninfo());
  ASSERT_TRUE(sessions.eventually("select exists(select 1 from pg_stat_activity where pid = " +
                                  std::to_string(walSender.pid()) +
                                  " and backend_type = 'walsender')"));
  const auto [byUser, byClient] = scrapeBreakdowns();
  EXPECT_TRUE(logs.at(log::Level::Error).empty());
  expectOnlyOwnAndObserverSessions(byUser, byClient);
}

TEST_P(ConnectionsDetailTest, SessionsPerUserAndPerClientAddress) {
  // Another user over TCP (127.0.0.1): two idle, one running.
  sessions.open(testing::conninfo(other()));
  sessions.open(testing::conninfo(other()));
  auto& runner = sessions.open(testing::conninfo(other()));
  runner.send("select pg_sleep(600)");
  ASSERT_TRUE(sessions.isActive(runner));
  // The scraper's own user over the unix socket: no client address.
  sessions.open(testing::socketConninfo(GetParam()));
  sessions.open(testing::socketConninfo(GetParam()));

  const auto [byUser, byClient] = scrapeBreakdowns();
  const std::string super = testing::cluster().superuser;
  EXPECT_EQ(byUser.groups, (std::map<std::string, Load>{
                               {testing::role(other()), {3, 2, 1}},
                               // Its own session (active) and the two idle ones.
                               {testing::role(GetParam()), {3, 2, 1}},
                               {super, {1, 1, 0}},
                           }));
  EXPECT_EQ(byUser.count, 3);
  // The scraper's own TCP session is left out of 127.0.0.1.
  EXPECT_EQ(byClient.groups, (std::map<std::string, Load>{
                                 {"127.0.0.1", {3, 2, 1}},
                                 {"", {3, 3, 0}},
                             }));
  EXPECT_EQ(byClient.count, 2);
}

// A session whose role was dropped has no user name: it is the group of the
// empty label value, counted among the users, with no error.
TEST_P(ConnectionsDetailTest, SessionWithoutUserIsTheEmptyUserGroup) {
  sessions.openWithoutUser("select 1");
  const auto [byUser, byClient] = scrapeBreakdowns();
  EXPECT_TRUE(logs.at(log::Level::Error).empty());
  const std::string super = testing::cluster().superuser;
  EXPECT_EQ(byUser.groups,
            (std::map<std::string, Load>{
                {testing::role(GetParam()), {1, 0, 1}}, {super, {1, 1, 0}}, {"", {1, 1, 0}}}));
  EXPECT_EQ(byUser.count, 3);
  // Over the unix socket, like the observer.
  EXPECT_EQ(byClient.groups, (std::map<std::string, Load>{{"", {2, 2, 0}}}));
  EXPECT_EQ(byClient.count, 1);
}

TEST_P(ConnectionsDetailTest, BothQueriesFailingJoinsClientThenUserError) {
  auto db = sql::Handle::open(testing::conninfo(GetParam()));
  const MaybeError userErr = scrapeLoadByUser(*db, sink, otherVer());
  const MaybeError clientErr = scrapeLoadByClient(*db, sink, otherVer());
  ASSERT_TRUE(userErr && clientErr);
  EXPECT_TRUE(sink.samples.empty()) << "no count sample after a failed query";
  EXPECT_NE(userErr->message, clientErr->message);
  // Only the per-user query is logged, and neither logs an error of its own.
  EXPECT_THAT(logs.messages(log::Level::Debug),
              ElementsAre("Query Database: " +
                          std::string(sqlFor(otherVer(), {.greenplum5 = perUserSqlBelow6,
                                                          .greenplum6 = perUserSql,
                                                          .postgres12 = perUserSqlFrom7}))));
  EXPECT_TRUE(logs.at(log::Level::Error).empty());

  const MaybeError err = scrape(testing::conninfo(GetParam()), otherVer());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, clientErr->message + "; " + userErr->message);
  EXPECT_TRUE(sink.samples.empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, ConnectionsDetailTest, testing::everyShape,
                         testing::versionName);

}  // namespace
}  // namespace tessellon::collector
