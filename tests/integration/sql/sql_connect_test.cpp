// Opening, connecting and the session settings of the SQL layer, on the test
// server.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sql/sql.h"
#include "support/test_cluster.h"

namespace tessellon::sql {
namespace {

using testing::Gp;

// The first column of the first row as text, failing the test on error.
std::string first(Handle& handle, std::string_view sql) {
  auto q = handle.query(sql);
  EXPECT_FALSE(q.error) << q.error->message;
  std::string value;
  if (q.value.next()) {
    if (auto e = q.value.scan(value)) ADD_FAILURE() << e->message;
  }
  return value;
}

struct RefusedCase {
  const char* name;
  std::string connectionString;
  const char* want;  // part of the error
};

TEST(SqlConnect, OpenSucceedsAndFailuresSurfaceAtPingAndQuery) {
  const auto& c = testing::cluster();
  const std::string tcp = "host=" + c.host + " port=" + std::to_string(c.port);
  const RefusedCase cases[] = {
      {"wrong password", tcp + " user=" + testing::role(Gp::V6) + " password=wrong",
       "password authentication failed"},
      {"unreachable port", "host=127.0.0.1 port=1 connect_timeout=5", "port 1 failed"},
      {"unterminated quote", tcp + " password='open", "unterminated quoted string"},
      {"bad percent-encoding", "postgresql://u:%zz@127.0.0.1:1/db", "percent-encoded"},
      // No password before it: the misspelt keyword is shown.
      {"unknown keyword", tcp + " colour=blue", "invalid connection option \"colour\""},
  };
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.name);
    auto handle = Handle::open(rc.connectionString);
    ASSERT_NE(handle, nullptr);
    auto e = handle->ping();
    ASSERT_TRUE(e);
    EXPECT_NE(e->message.find(rc.want), std::string::npos) << e->message;
    EXPECT_FALSE(e->message.ends_with("\n"));
    auto q = handle->query("select 1");
    ASSERT_TRUE(q.error);
    EXPECT_NE(q.error->message.find(rc.want), std::string::npos) << q.error->message;
  }
}

TEST(SqlConnect, UrlAndKeyValueCarryAPasswordWithBlankColonAtAndSlash) {
  ASSERT_NE(testing::password(Gp::V6).find_first_of(" :@/"), std::string::npos);
  for (const auto& connectionString : {testing::url(Gp::V6), testing::conninfo(Gp::V6)}) {
    SCOPED_TRACE(connectionString);
    auto handle = Handle::open(connectionString);
    ASSERT_FALSE(handle->ping());
    EXPECT_EQ(first(*handle, "select current_user"), testing::role(Gp::V6));
  }
}

TEST(SqlConnect, ClosedHandleRefusesWithoutContactingTheServer) {
  // An unreachable server: any contact would fail differently.
  auto handle = Handle::open("host=127.0.0.1 port=1");
  handle->close();
  auto e = handle->ping();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "sql: database is closed");
  auto q = handle->query("select 1");
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.error->message, "sql: database is closed");
}

TEST(SqlConnect, SessionDefaults) {
  auto handle = Handle::open(testing::url(Gp::V6));
  EXPECT_EQ(first(*handle, "show client_encoding"), "UTF8");
  EXPECT_TRUE(first(*handle, "show DateStyle").starts_with("ISO"))
      << first(*handle, "show DateStyle");
  EXPECT_EQ(first(*handle,
                  "select application_name from pg_catalog.pg_stat_activity"
                  " where pid = pg_backend_pid()"),
            "tessellon");
}

TEST(SqlConnect, OperatorSettingsWinOverDefaults) {
  auto handle = Handle::open(testing::conninfo(Gp::V6) +
                             " client_encoding=SQL_ASCII application_name=ops"
                             " options='-c DateStyle=German'");
  EXPECT_EQ(first(*handle, "show client_encoding"), "SQL_ASCII");
  EXPECT_EQ(first(*handle, "show DateStyle"), "German, DMY");
  EXPECT_EQ(first(*handle, "show application_name"), "ops");
}

TEST(SqlConnect, DateStyleIsSetToIsoWhenTheSessionStartsWithAnother) {
  // A date style that reaches the session from elsewhere (here libpq's
  // environment) is not the operator's connection string choosing one.
  ASSERT_EQ(setenv("PGOPTIONS", "-c DateStyle=SQL,DMY", 1), 0);
  auto handle = Handle::open(testing::url(Gp::V6));
  auto e = handle->ping();
  unsetenv("PGOPTIONS");
  ASSERT_FALSE(e) << e->message;
  EXPECT_EQ(first(*handle, "show DateStyle"), "ISO, DMY");
}

TEST(SqlConnect, OverrideDatabaseNameIsNeverReadAsConnectionSettings) {
  auto other = Handle::open(testing::conninfo(Gp::V6, "template1"), {{"dbname", "postgres"}});
  EXPECT_EQ(first(*other, "select current_database()"), "postgres");

  auto crafted = Handle::open(testing::conninfo(Gp::V6), {{"dbname", "host=127.0.0.1 port=1"}});
  auto e = crafted->ping();
  ASSERT_TRUE(e);
  EXPECT_NE(e->message.find("database \"host=127.0.0.1 port=1\" does not exist"), std::string::npos)
      << e->message;
}

TEST(SqlConnect, BrokenConnectionIsReplacedAtTheNextPing) {
  auto handle = Handle::open(testing::url(Gp::V6));
  std::string before = first(*handle, "select pg_backend_pid()");
  // The two-argument form waits until the backend has exited.
  EXPECT_EQ(testing::superExec("select pg_terminate_backend(" + before + ", 10000)"), "t");
  auto e = handle->ping();
  ASSERT_FALSE(e) << e->message;
  std::string after = first(*handle, "select pg_backend_pid()");
  EXPECT_NE(after, before);
}

}  // namespace
}  // namespace tessellon::sql
