/*
 * Checks the steps that lead from a server's version to the SQL text used for it. isCloudberry
 * recognises a product by its version text, Server turns a major number into a generation, and
 * sqlFor picks the text for that generation. The tests are tables of plain calls and need no
 * database. cloudberryServedAs runs through the last two tables like any major number and must
 * land with Postgres12.
 */
#include "collector/generation.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessellon::collector {
namespace {

// Version texts as the products print them, and texts that only look alike.
TEST(IsCloudberry, NamesACloudberryReleaseWithAThreePartVersion) {
  // A match needs one of the two full product names in this exact case, then three groups of
  // digits parted by dots. What follows the third group does not matter, so "2.0.0-incubating"
  // passes, while "2.0" and "2..0" fail.
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases{
      {"PostgreSQL 14.4 (Cloudberry Database 1.6.0 build 1) on x86_64-pc-linux-gnu, compiled by "
       "gcc (GCC) 10.2.1, 64-bit compiled on Jan  1 2024 00:00:00",
       true},
      {"PostgreSQL 14.4 (Apache Cloudberry 2.0.0-incubating build 1) on x86_64-pc-linux-gnu", true},
      {"PostgreSQL 14.4 (Apache Cloudberry 12.34.56 build 1)", true},
      // A first mention without a version, a later one with.
      {"Apache Cloudberry dev; Apache Cloudberry 2.1.0", true},
      {"Apache Cloudberry 2.0.0", true},
      {"PostgreSQL 12.12 (Greenplum Database 7.0.0 build commit:0a7a35) on x86_64", false},
      {"PostgreSQL 15.4 on x86_64-pc-linux-gnu, compiled by gcc 12.2.0, 64-bit", false},
      {"PostgreSQL 14.4 (Apache Cloudberry 2.0 build 1)", false},
      {"PostgreSQL 14.4 (Apache Cloudberry 2..0 build 1)", false},
      {"PostgreSQL 14.4 (Apache Cloudberry .2.0.0 build 1)", false},
      {"PostgreSQL 14.4 (Cloudberry 2.0.0 build 1)", false},
      {"PostgreSQL 14.4 (apache cloudberry 2.0.0 build 1)", false},
      {"Apache Cloudberry", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCloudberry(c.text), c.want) << c.text;
  }
}

TEST(Server, GreenplumSixAloneKeepsTheNinePointFourCatalogue) {
  struct Case {
    int ver;
    Generation want;
  };
  // The rows sit on both sides of each border: 5 and everything below it, even -1, is Greenplum5,
  // 6 stands alone, and 7 up to the largest int is Postgres12.
  const std::vector<Case> cases{
      {-1, Generation::Greenplum5},
      {0, Generation::Greenplum5},
      {4, Generation::Greenplum5},
      {5, Generation::Greenplum5},
      {6, Generation::Greenplum6},
      {7, Generation::Postgres12},
      {8, Generation::Postgres12},
      {2147483647, Generation::Postgres12},
      {cloudberryServedAs, Generation::Postgres12},
  };
  for (const auto& c : cases) {
    // The number converts to a Server without a cast, and the major is kept as given, so -1 stays
    // -1 although its generation is Greenplum5.
    const Server server = c.ver;
    EXPECT_EQ(server.generation, c.want) << c.ver;
    EXPECT_EQ(server.major, c.ver);
  }
}

// Steps with a text per generation, and steps whose Greenplum 6 text serves
// every later generation.
TEST(SqlFor, PicksTheTextOfTheServersGeneration) {
  const SqlByGeneration three{.greenplum5 = "five", .greenplum6 = "six", .postgres12 = "twelve"};
  // Leaves postgres12 out, so it keeps its default, and sqlFor must then fall back: major 7 gets
  // "twelve" from the first set and "six" from this one.
  const SqlByGeneration two{.greenplum5 = "five", .greenplum6 = "six"};
  struct Case {
    int ver;
    std::string_view wantOfThree, wantOfTwo;
  };
  const std::vector<Case> cases{
      {0, "five", "five"},
      {5, "five", "five"},
      {6, "six", "six"},
      {7, "twelve", "six"},
      {cloudberryServedAs, "twelve", "six"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqlFor(c.ver, three), c.wantOfThree) << c.ver;
    EXPECT_EQ(sqlFor(c.ver, two), c.wantOfTwo) << c.ver;
  }
}

}  // namespace
}  // namespace tessellon::collector
