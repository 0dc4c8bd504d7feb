// Queries, streamed rows, typed reads and deadlines of the SQL layer, on the
// test server.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "platform/sql/sql.h"
#include "support/test_cluster.h"

namespace tessellon::sql {
namespace {

using namespace std::chrono_literals;
using testing::Gp;

// Far more rows than any buffer holds, produced as they are sent (a set
// function in the select list is not materialised first).
constexpr const char* kEndless = "select generate_series(1, 1000000000), repeat('y', 100)";

class SqlRows : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = Handle::open(testing::url(Gp::V6));
    auto e = handle->ping();
    ASSERT_FALSE(e) << e->message;
  }

  std::int64_t backendPid() {
    auto q = handle->query("select pg_backend_pid()");
    std::int64_t pid = 0;
    EXPECT_TRUE(q.value.next());
    EXPECT_FALSE(q.value.scan(pid));
    return pid;
  }

  // The connection answers a fresh query correctly.
  void expectUsable() {
    auto q = handle->query("select 'still here'");
    ASSERT_FALSE(q.error) << q.error->message;
    std::string s;
    ASSERT_TRUE(q.value.next());
    ASSERT_FALSE(q.value.scan(s));
    EXPECT_EQ(s, "still here");
    EXPECT_FALSE(q.value.next());
    EXPECT_FALSE(q.value.err());
  }

  std::unique_ptr<Handle> handle;
};

// Reads the one value of a one-row, one-column query into H.
template <class H>
Result<H> readOne(Handle& handle, const std::string& sql) {
  Result<H> out;
  auto q = handle.query(sql);
  if (q.error) return {out.value, q.error};
  if (!q.value.next()) return {out.value, Error{"no row"}};
  out.error = q.value.scan(out.value);
  return out;
}

template <class H>
struct ReadCase {
  std::string sql;
  std::optional<H> want;   // the value, or none when the read fails
  std::string error = "";  // the exact error of a failing read
};

template <class H, class Same>
void runReads(Handle& handle, const std::vector<ReadCase<H>>& cases, Same same) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto got = readOne<H>(handle, c.sql);
    if (c.want) {
      ASSERT_FALSE(got.error) << got.error->message;
      EXPECT_TRUE(same(got.value, *c.want));
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->message, c.error);
    }
  }
}

TEST_F(SqlRows, ReadsText) {
  runReads<std::string>(
      *handle,
      {
          {"select 'abc'::text as v", "abc"},
          {"select 42::int as v", "42"},
          {"select 'grüße, 東京'::text as v", "grüße, 東京"},
          {"select ''::text as v", ""},
          {"select null::text as v", {}, "column 1 (\"v\"): NULL cannot be read into a text"},
      },
      std::equal_to<>());
}

TEST_F(SqlRows, ReadsNullableText) {
  auto same = [](const NullString& a, const NullString& b) {
    return a.valid == b.valid && a.value == b.value;
  };
  runReads<NullString>(*handle,
                       {
                           {"select 'x'::text", NullString{"x", true}},
                           {"select ''::text", NullString{"", true}},
                           {"select null::text", NullString{"", false}},
                       },
                       same);
}

// Views see the text in the current row: each row's own, NULL apart, and a
// plain view refuses NULL as a plain text does.
TEST_F(SqlRows, ReadsTextInPlace) {
  auto q = handle->query(
      "select v, case when i = 2 then null else v end as n from (select i, repeat(chr(96 + i), "
      "i * 10) || 'ü' as v from generate_series(1, 3) i) t");
  ASSERT_FALSE(q.error) << q.error->message;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(q.value.next());
    std::string_view text;
    NullStringView nullable;
    ASSERT_FALSE(q.value.scan(text, nullable));
    const std::string want = std::string(i * 10, static_cast<char>('a' + i - 1)) + "ü";
    EXPECT_EQ(text, want);
    EXPECT_EQ(nullable.valid, i != 2);
    EXPECT_EQ(nullable.value, i != 2 ? std::string_view(want) : std::string_view());
    if (i == 2) {
      std::string_view plain;
      MaybeError refused = q.value.scan(text, plain);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->message, "column 2 (\"n\"): NULL cannot be read into a text");
    }
  }
  EXPECT_FALSE(q.value.next());
  EXPECT_FALSE(q.value.err());
}

TEST_F(SqlRows, ReadsFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  runReads<double>(
      *handle,
      {
          {"select 250::bigint", 250.0},
          {"select (-9223372036854775808)::bigint", -9223372036854775808.0},
          {"select 1234.5678::numeric", 1234.5678},
          {"select 0.1::float8", 0.1},
          {"select 1e300::float8", 1e300},
          {"select 'NaN'::float8", std::numeric_limits<double>::quiet_NaN()},
          {"select 'Infinity'::float8", inf},
          {"select '-Infinity'::float8", -inf},
          {"select '250'::text", 250.0},
          {"select null::float8 as total",
           {},
           "column 1 (\"total\"): NULL cannot be read into a float"},
          {"select '8kB'::text as shared",
           {},
           "column 1 (\"shared\"): cannot read \"8kB\" as a float"},
          {"select repeat('z', 100) as long",
           {},
           "column 1 (\"long\"): cannot read \"" + std::string(64, 'z') + "...\" as a float"},
      },
      same);
}

TEST_F(SqlRows, ReadsNullableFloats) {
  auto same = [](const NullFloat64& a, const NullFloat64& b) {
    return a.valid == b.valid && a.value == b.value;
  };
  runReads<NullFloat64>(
      *handle,
      {
          {"select 2.5::numeric", NullFloat64{2.5, true}},
          {"select null::numeric", NullFloat64{0, false}},
          {"select 'abc'::text as n", {}, "column 1 (\"n\"): cannot read \"abc\" as a float"},
      },
      same);
}

TEST_F(SqlRows, ReadsIntegers) {
  runReads<std::int64_t>(
      *handle,
      {
          {"select '6'::text", 6},
          {"select 9223372036854775807::bigint", std::numeric_limits<std::int64_t>::max()},
          {"select -3::int", -3},
          {"select 1.5::numeric as n", {}, "column 1 (\"n\"): cannot read \"1.5\" as an integer"},
          {"select null::int as n", {}, "column 1 (\"n\"): NULL cannot be read into an integer"},
      },
      std::equal_to<>());
}

TEST_F(SqlRows, ReadsTimes) {
  using namespace std::chrono;
  auto utc = [](int y, unsigned m, unsigned d, int hh, int mm, int ss, int us) {
    return time_point_cast<microseconds>(sys_days{year{y} / month{m} / day{d}}) + hours{hh} +
           minutes{mm} + seconds{ss} + microseconds{us};
  };
  // The session's time zone decides how timestamptz is written; the instant
  // must come out the same whatever it is.
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/Phoenix"}) {
    SCOPED_TRACE(zone);
    auto set = handle->query(std::string("set time zone '") + zone + "'");
    ASSERT_FALSE(set.error) << set.error->message;
    set.value.close();
    runReads<Time>(
        *handle,
        {
            {"select '2024-01-01 00:00:00.9'::timestamp", utc(2024, 1, 1, 0, 0, 0, 900000)},
            {"select '2020-06-16 22:09:47.078'::timestamp", utc(2020, 6, 16, 22, 9, 47, 78000)},
            {"select '2024-10-10 17:32:08.123456+08'::timestamptz",
             utc(2024, 10, 10, 9, 32, 8, 123456)},
            {"select '2024-10-10 17:32:08+05:30'::timestamptz", utc(2024, 10, 10, 12, 2, 8, 0)},
            {"select '2024-10-10 17:32:08-07'::timestamptz", utc(2024, 10, 11, 0, 32, 8, 0)},
            {"select 'infinity'::timestamp as t",
             {},
             "column 1 (\"t\"): cannot read \"infinity\" as a time"},
            {"select null::timestamptz as t",
             {},
             "column 1 (\"t\"): NULL cannot be read into a time"},
        },
        std::equal_to<>());
  }
}

TEST_F(SqlRows, ScanNamesTheColumnAndStopsThere) {
  auto q = handle->query("select 'a' as first, 2 as second, null::float8 as third, 'x' as fourth");
  ASSERT_TRUE(q.value.next());
  std::string a, d;
  std::int64_t b = 0;
  double c = 0;
  auto e = q.value.scan(a, b, c, d);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "column 3 (\"third\"): NULL cannot be read into a float");
  EXPECT_EQ(b, 2);
  EXPECT_EQ(d, "");
}

TEST_F(SqlRows, ScanRefusesAHolderCountDifferentFromTheColumns) {
  auto q = handle->query("select 1, 2, 3");
  ASSERT_TRUE(q.value.next());
  std::int64_t a = 0, b = 0;
  auto e = q.value.scan(a, b);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "scan: 2 holders given for a row of 3 columns");
}

TEST_F(SqlRows, StatementErrorsComeFromQueryAndLeaveTheConnectionUsable) {
  const std::pair<std::string, const char*> cases[] = {
      {"select * from no_such_relation", "relation \"no_such_relation\" does not exist"},
      {"selec 1", "syntax error at or near \"selec\""},
      {"select 1/0", "division by zero"},
      {std::string("select 1\0; select 2", 19), "sql: the statement contains a NUL byte"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(want);
    auto q = handle->query(sql);
    ASSERT_TRUE(q.error);
    EXPECT_NE(q.error->message.find(want), std::string::npos) << q.error->message;
    EXPECT_FALSE(q.value.next());
    expectUsable();
  }
}

TEST_F(SqlRows, StatementsWithoutRowsEndAtOnce) {
  auto q = handle->query("set application_name = 'tessellon'");
  ASSERT_FALSE(q.error) << q.error->message;
  EXPECT_FALSE(q.value.next());
  EXPECT_FALSE(q.value.err());
  expectUsable();
}

TEST_F(SqlRows, AllRowsInOrder) {
  auto q = handle->query("select x, 'row ' || x from generate_series(1, 50000) x");
  ASSERT_FALSE(q.error);
  std::int64_t expected = 0;
  while (q.value.next()) {
    std::int64_t x = 0;
    std::string label;
    ASSERT_FALSE(q.value.scan(x, label));
    ASSERT_EQ(x, ++expected);
    ASSERT_EQ(label, "row " + std::to_string(x));
  }
  EXPECT_FALSE(q.value.err());
  EXPECT_EQ(expected, 50000);
}

TEST_F(SqlRows, ServerErrorAfterSomeRowsEndsTheStreamWithErr) {
  // Rows of 1 kB, so the ones before the failing row reach us before the error.
  auto q = handle->query("select 1 / (500 - x), repeat('y', 1000) from generate_series(1, 1000) x");
  ASSERT_FALSE(q.error) << q.error->message;
  int rows = 0;
  while (q.value.next()) ++rows;
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 500);
  ASSERT_TRUE(q.value.err());
  EXPECT_NE(q.value.err()->message.find("division by zero"), std::string::npos);
  expectUsable();
}

TEST_F(SqlRows, ErrorOfALaterStatementInTheSameTextIsKept) {
  auto q = handle->query("select 1; select 1/0");
  ASSERT_FALSE(q.error);
  EXPECT_TRUE(q.value.next());
  EXPECT_FALSE(q.value.next());
  ASSERT_TRUE(q.value.err());
  EXPECT_NE(q.value.err()->message.find("division by zero"), std::string::npos);
  expectUsable();
}

TEST_F(SqlRows, SecondQueryWhileRowsAreOpenIsRefused) {
  auto q = handle->query("select generate_series(1, 10)");
  ASSERT_TRUE(q.value.next());
  auto second = handle->query("select 1");
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->message,
            "sql: the rows of the previous query are still open; close them first");
  auto ping = handle->ping();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->message, second.error->message);
  // Rows read to their end free the connection even before they are closed.
  while (q.value.next()) {
  }
  expectUsable();
}

TEST_F(SqlRows, ClosingMidResultLeavesTheConnectionIdle) {
  std::int64_t pid = backendPid();
  for (bool explicitClose : {true, false}) {
    SCOPED_TRACE(explicitClose ? "close()" : "destructor");
    {
      auto q = handle->query(kEndless);
      ASSERT_FALSE(q.error);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.value.next());
      if (explicitClose) q.value.close();
    }
    expectUsable();
    // The same server connection, not a new one in place of a lost one.
    EXPECT_EQ(backendPid(), pid);
  }
}

TEST_F(SqlRows, RowsOutliveTheirHandle) {
  auto q = handle->query("select generate_series(1, 20000)");
  ASSERT_FALSE(q.error);
  ASSERT_TRUE(q.value.next());
  handle.reset();
  std::int64_t last = 0;
  while (q.value.next()) ASSERT_FALSE(q.value.scan(last));
  EXPECT_FALSE(q.value.err());
  EXPECT_EQ(last, 20000);
}

TEST_F(SqlRows, DeadlineBeforeTheFirstRowCancelsTheStatement) {
  auto q = handle->query("select pg_sleep(30)", 200ms);
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.error->message, "query deadline of 200ms exceeded");
  expectUsable();

  auto whole = handle->query("select pg_sleep(30)", 1s);
  ASSERT_TRUE(whole.error);
  EXPECT_EQ(whole.error->message, "query deadline of 1s exceeded");
  expectUsable();
}

TEST_F(SqlRows, DeadlineWhileReadingKeepsTheRowsReadAndSaysSoInErr) {
  // The first 100 rows (1 kB each) arrive at once; after them every row takes
  // 30 s on the server.
  auto q = handle->query(
      "select x, repeat('y', 1000), pg_sleep(case when x > 100 then 30 else 0 end)::text"
      " from generate_series(1, 200) x",
      2s);
  ASSERT_FALSE(q.error) << q.error->message;
  std::int64_t rows = 0;
  while (q.value.next()) {
    std::int64_t x = 0;
    std::string pad, slept;
    ASSERT_FALSE(q.value.scan(x, pad, slept));
    ASSERT_EQ(x, ++rows);
  }
  EXPECT_GT(rows, 0);
  EXPECT_LE(rows, 100);
  ASSERT_TRUE(q.value.err());
  EXPECT_EQ(q.value.err()->message, "query deadline of 2s exceeded");
  expectUsable();
}

TEST_F(SqlRows, BackendTerminatedMidResultEndsTheStreamWithErr) {
  std::int64_t pid = backendPid();
  auto q = handle->query(kEndless);
  ASSERT_FALSE(q.error);
  ASSERT_TRUE(q.value.next());
  EXPECT_EQ(testing::superExec("select pg_terminate_backend(" + std::to_string(pid) + ", 10000)"),
            "t");
  while (q.value.next()) {
  }
  ASSERT_TRUE(q.value.err());
  EXPECT_FALSE(q.value.err()->message.empty());
  // The next query runs over a new connection.
  expectUsable();
  EXPECT_NE(backendPid(), pid);
}

}  // namespace
}  // namespace tessellon::sql
