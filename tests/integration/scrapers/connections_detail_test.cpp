#include "collector/connections_detail.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/sessions.h"
#include "support/test_cluster.h"
#include "support/vector_sink.h"

namespace tessellon::collector {
namespace {

using testing::Gp;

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

TEST(ConnectionsDetailFamilies, NamesHelpTextsAndLabels) {
  const std::vector<std::pair<const metrics::Desc*, std::vector<std::string>>> want{
      {&totalPerUserDesc,
       {"greenplum_cluster_total_connections_per_user",
        "Total connections of specified database user", "usename"}},
      {&idlePerUserDesc,
       {"greenplum_cluster_idle_connections_per_user",
        "Idle connections of specified database user", "usename"}},
      {&activePerUserDesc,
       {"greenplum_cluster_active_connections_per_user",
        "Active connections of specified database user", "usename"}},
      {&totalCountOnlineUsersDesc,
       {"greenplum_cluster_total_online_user_count",
        "The total online user count of greenplum database"}},
      // The per-client families repeat the per-user help texts.
      {&totalPerClientDesc,
       {"greenplum_cluster_total_connections_per_client",
        "Total connections of specified database user", "client"}},
      {&idlePerClientDesc,
       {"greenplum_cluster_idle_connections_per_client",
        "Idle connections of specified database user", "client"}},
      {&activePerClientDesc,
       {"greenplum_cluster_active_connections_per_client",
        "Active connections of specified database user", "client"}},
      {&totalCountClientDesc,
       {"greenplum_cluster_total_client_count", "The total client count of greenplum database"}},
  };
  for (const auto& [desc, texts] : want) {
    std::vector<std::string> got{desc->fqName(), desc->help()};
    got.insert(got.end(), desc->labelNames().begin(), desc->labelNames().end());
    EXPECT_EQ(got, texts);
  }
}

class ConnectionsDetailTest : public ::testing::TestWithParam<Gp> {
 protected:
  int ver() const { return GetParam() == Gp::V6 ? 6 : 5; }
  Gp other() const { return GetParam() == Gp::V6 ? Gp::V5 : Gp::V6; }

  // Scrapes; checks the push order (per user, its count, per client, its
  // count) and returns both breakdowns.
  std::pair<Breakdown, Breakdown> scrape() {
    auto db = sql::Handle::open(testing::conninfo(GetParam()));
    EXPECT_EQ(connectionsDetailScraper().Scrape(*db, sink, ver()), std::nullopt);
    std::size_t at = 0;
    Breakdown byUser = readBreakdown(sink.samples, at, totalPerUserDesc, idlePerUserDesc,
                                     activePerUserDesc, totalCountOnlineUsersDesc);
    Breakdown byClient = readBreakdown(sink.samples, at, totalPerClientDesc, idlePerClientDesc,
                                       activePerClientDesc, totalCountClientDesc);
    EXPECT_EQ(at, sink.samples.size()) << "samples after the client count";
    return {byUser, byClient};
  }

  testing::SessionSet sessions;
  testing::VectorSink sink;
};

TEST_P(ConnectionsDetailTest, OwnSessionCountsPerUserButNotPerClient) {
  const auto [byUser, byClient] = scrape();
  // The scraper's session runs its query, so it is active; the observer is
  // the superuser's idle session over the socket.
  const std::string super = testing::cluster().superuser;
  EXPECT_EQ(byUser.groups, (std::map<std::string, Load>{{testing::role(GetParam()), {1, 0, 1}},
                                                        {super, {1, 1, 0}}}));
  EXPECT_EQ(byUser.count, 2);
  EXPECT_EQ(byClient.groups, (std::map<std::string, Load>{{"", {1, 1, 0}}}));
  EXPECT_EQ(byClient.count, 1);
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

  const auto [byUser, byClient] = scrape();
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

TEST_P(ConnectionsDetailTest, BothQueriesFailingJoinsClientThenUserError) {
  // The other version's texts name columns this fixture's activity view lacks.
  const int otherVer = ver() == 6 ? 5 : 6;
  auto db = sql::Handle::open(testing::conninfo(GetParam()));
  testing::LogCapture logs;
  const MaybeError userErr = scrapeLoadByUser(*db, sink, otherVer);
  const MaybeError clientErr = scrapeLoadByClient(*db, sink, otherVer);
  ASSERT_TRUE(userErr && clientErr);
  EXPECT_TRUE(sink.samples.empty()) << "no count sample after a failed query";
  EXPECT_NE(userErr->message, clientErr->message);
  // Only the per-user query is logged, and neither logs an error of its own.
  const auto debug = logs.messages(log::Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with("Query Database: select usename, count(*) total")) << debug[0];
  EXPECT_TRUE(logs.at(log::Level::Error).empty());

  const MaybeError err = connectionsDetailScraper().Scrape(*db, sink, otherVer);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, clientErr->message + "; " + userErr->message);
  EXPECT_TRUE(sink.samples.empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ConnectionsDetailTest, ::testing::Values(Gp::V6, Gp::V5),
                         [](const auto& info) { return info.param == Gp::V6 ? "V6" : "V5"; });

}  // namespace
}  // namespace tessellon::collector
