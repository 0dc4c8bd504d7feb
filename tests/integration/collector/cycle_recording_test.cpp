// What a real cycle of the default catalogue sends, as the benchmarks record
// it to replay over plain libpq: every statement in order, each on the
// connection it went over.

#include "support/cycle_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collector/catalogue.h"
#include "collector/collector.h"
#include "collector/database_size.h"
#include "support/test_cluster.h"

namespace tessellon::testing {
namespace {

TEST(CycleRecording, EveryStatementInOrderOnItsConnection) {
  for (const std::string& dsn : {conninfo(Gp::V6), url(Gp::V5)}) {
    SCOPED_TRACE(dsn);
    const auto recorded =
        recordCycle(dsn, collector::enabledScrapers(collector::scraperCatalogue()));
    ASSERT_TRUE(recorded.has_value());
    const std::vector<SentStatement>& sent = *recorded;
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), (SentStatement{collector::versionQuery, ""}));

    // The table counts, one per database of the size query, each over a
    // connection to that database, between the size query and the rates,
    // which go over the main connection again.
    const auto sizes =
        std::find(sent.begin(), sent.end(), SentStatement{std::string(collector::sizesSql), ""});
    ASSERT_NE(sizes, sent.end());
    std::vector<std::string> counted;
    auto next = sizes + 1;
    for (; next != sent.end() && next->sql == collector::tablesCountSql; ++next) {
      counted.push_back(next->database);
    }
    EXPECT_EQ(counted, (std::vector<std::string>{"gpdb_empty", "gpdb_sales"}));
    ASSERT_NE(next, sent.end());
    EXPECT_EQ(*next, (SentStatement{std::string(collector::hitCacheRateSql), ""}));
    for (const auto& s : sent) {
      if (s.sql != collector::tablesCountSql) {
        EXPECT_EQ(s.database, "") << s.sql;
      }
    }
  }
}

// Pieces cut anywhere, messages of two connections interleaved: each query
// is read whole and keeps its connection's database.
TEST(CycleRecording, MessagesSplitAcrossPieces) {
  using namespace std::string_literals;
  auto message = [](char type, const std::string& body) {
    const std::uint32_t n = static_cast<std::uint32_t>(body.size() + 4);
    std::string out(1, type);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xFF);
    return out + body;
  };
  auto startup = [](const std::string& params) {
    const std::string body = "\x00\x03\x00\x00"s + params + '\0';
    const std::uint32_t n = static_cast<std::uint32_t>(body.size() + 4);
    std::string out;
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xFF);
    return out + body;
  };
  const std::string main = startup("user\0mon\0database\0postgres\0"s) + message('p', "secret\0"s) +
                           message('Q', "select 1\0"s);
  const std::string own =
      startup("user\0mon\0database\0sales\0"s) + message('Q', "select 2\0"s) + message('X', "");
  const std::string later = message('Q', "select 3\0"s);
  const std::vector<RecordingProxy::Piece> pieces{
      {0, main.substr(0, 3)}, {0, main.substr(3, 40)}, {0, main.substr(43)}, {1, own.substr(0, 30)},
      {1, own.substr(30)},    {0, later.substr(0, 1)}, {0, later.substr(1)},
  };
  EXPECT_EQ(
      sentStatements(pieces),
      (std::vector<SentStatement>{{"select 1", ""}, {"select 2", "sales"}, {"select 3", ""}}));
}

}  // namespace
}  // namespace tessellon::testing
