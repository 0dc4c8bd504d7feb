/*
 * Checks that the users scraper pushes one sample of value 1 per login account and then their
 * number, and that it pushes nothing when its query fails. Roles and privileges are changed on the
 * live server through testing::SuperChange, which undoes them at the end of its scope. Sink and
 * log belong to the fixture and last for a whole test.
 */
#include "collector/users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/scrapers/scraper_harness.h"

namespace tessellon::collector {
namespace {

using namespace testing::scraper_test_names;

constexpr const char* nameFamily = "greenplum_server_users_name_list";
constexpr const char* countFamily = "greenplum_server_users_total_count";

class UsersTest : public testing::ScraperTest<usersScraper> {
 protected:
  // The name samples with their names sorted (the server's order is its
  // own), then the count sample, which must come last.
  std::vector<Emitted> sortedNamesThenCount() const {
    auto got = testing::emitted(sink);
    // Without samples, end() - 1 below would be invalid.
    if (got.empty()) return got;
    // The last sample stays out of the sort, so a count pushed anywhere but last makes the
    // comparison fail.
    std::sort(got.begin(), got.end() - 1,
              [](const Emitted& a, const Emitted& b) { return a.labels < b.labels; });
    return got;
  }
};

// Login roles are accounts; a role that cannot log in is not.
TEST_P(UsersTest, EveryLoginAccountOnceThenTheirNumber) {
  struct Case {
    const char* name;
    const char* create;
    const char* drop;
    std::vector<std::string> extraAccounts;  // sorted
  };
  const std::vector<Case> cases{
      {"the fixture's accounts", "", "", {}},
      {"two more login roles and a group role",
       "CREATE ROLE tessellon_users_a LOGIN; CREATE ROLE \"tessellon users b\" LOGIN; "
       "CREATE ROLE tessellon_users_group NOLOGIN",
       "DROP ROLE tessellon_users_a; DROP ROLE \"tessellon users b\"; "
       "DROP ROLE tessellon_users_group",
       {"tessellon users b", "tessellon_users_a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink would otherwise still hold the first case's samples. The log is not cleared, which
    // is why two query lines are expected after the loop.
    sink.samples.clear();
    // Declared inside the loop so that the roles are dropped before the next case and also when a
    // check fails.
    std::optional<testing::SuperChange> roles;
    if (*c.create) roles.emplace(c.create, c.drop);

    EXPECT_EQ(scrape(), std::nullopt);

    std::vector<std::string> accounts{"cb2", "gp5", "gp6", "gp7", testing::cluster().superuser};
    accounts.insert(accounts.end(), c.extraAccounts.begin(), c.extraAccounts.end());
    // Sorts by bytes, as sortedNamesThenCount does: a space comes before an underscore, so
    // "tessellon users b" precedes "tessellon_users_a".
    std::sort(accounts.begin(), accounts.end());
    std::vector<Emitted> want;
    for (const auto& a : accounts) want.push_back({nameFamily, {a}, 1});
    // 5 for the fixture's accounts and 7 in the second case, where three roles are created but the
    // NOLOGIN one is not counted.
    want.push_back({countFamily, {}, static_cast<double>(accounts.size())});
    EXPECT_EQ(sortedNamesThenCount(), want);
  }
  EXPECT_THAT(logs.messages(log::Level::Debug),
              ElementsAre("Query Database: " + std::string(usersSql),
                          "Query Database: " + std::string(usersSql)));
}

// A failed query emits nothing, not even the count, and is left to the
// collector to log.
TEST_P(UsersTest, FailedQueryEmitsNothing) {
  // Takes effect because the scrape logs in as the fixture role; a superuser would bypass the
  // privilege check.
  testing::SuperChange unreadable("REVOKE SELECT ON pg_catalog.pg_user FROM PUBLIC",
                                  "GRANT SELECT ON pg_catalog.pg_user TO PUBLIC");

  const MaybeError err = scrape();

  // ASSERT leaves the test here if there is no error, before err is dereferenced; the privilege is
  // still granted back.
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message, HasSubstr("permission denied for view pg_user"));
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_TRUE(logs.messages(log::Level::Error).empty());
  EXPECT_THAT(logs.messages(log::Level::Debug),
              ElementsAre("Query Database: " + std::string(usersSql)));
}

INSTANTIATE_TEST_SUITE_P(Versions, UsersTest, ::testing::Values(Gp::V6, Gp::V5),
                         testing::versionName);

}  // namespace
}  // namespace tessellon::collector
