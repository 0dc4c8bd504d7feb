// Where a connection string leads, as libpq resolves it without connecting.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/sql/sql.h"

namespace tessellon::sql {
namespace {

class ConnectionTargetTest : public ::testing::Test {
 protected:
  // libpq's defaults, fixed for the test whatever the runner's environment.
  void SetUp() override {
    ::setenv("PGHOST", "env.example", 1);
    ::setenv("PGPORT", "6543", 1);
    ::setenv("PGUSER", "envuser", 1);
    ::unsetenv("PGDATABASE");
    ::unsetenv("PGHOSTADDR");
    ::unsetenv("PGSERVICE");
  }
};

TEST_F(ConnectionTargetTest, GivenSettingsThenLibpqDefaults) {
  struct Case {
    const char* connectionString;
    ConnectionTarget want;
  };
  const Case cases[] = {
      {"postgresql://gp:Secret@db.example:5432/sales?sslmode=disable",
       {"db.example", "5432", "sales", "gp", ""}},
      {"host=db.example user=gp password=Secret", {"db.example", "6543", "gp", "gp", ""}},
      // Empty parts, as SplitDSN leaves them, are libpq's defaults.
      {"postgresql://:@:/?sslmode=disable", {"env.example", "6543", "envuser", "envuser", ""}},
      {"hostaddr=10.0.0.1 service=gp", {"env.example", "6543", "envuser", "envuser", "gp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connectionString);
    const Result<ConnectionTarget> got = connectionTarget(c.connectionString);
    ASSERT_TRUE(got.ok()) << got.error->message;
    EXPECT_EQ(got.value.host, c.want.host);
    EXPECT_EQ(got.value.port, c.want.port);
    EXPECT_EQ(got.value.dbname, c.want.dbname);
    EXPECT_EQ(got.value.user, c.want.user);
    EXPECT_EQ(got.value.service, c.want.service);
  }
}

TEST_F(ConnectionTargetTest, HostAddressWhenNoHostIsSet) {
  ::unsetenv("PGHOST");
  const Result<ConnectionTarget> got = connectionTarget("hostaddr=10.0.0.1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.host, "10.0.0.1");
}

TEST_F(ConnectionTargetTest, RefusedStringsSayWhyAndNeverShowThePassword) {
  struct Case {
    const char* connectionString;
    const char* want;
  };
  const Case cases[] = {
      {"host=h user=u password=Secret sslmod=disable",
       "libpq refuses it: invalid connection option \"sslmod\""},
      {"host=h password=Secret tail",
       "libpq refuses it: missing \"=\" after \"********\" in connection info string"},
      {"postgresql://gp:50%offSecret@h/db",
       "libpq refuses it: invalid percent-encoded token: \"********\""},
      // The password's "@" would make the rest of it the host and port.
      {"postgresql://gp6?password=Secret@127.0.0.1:1",
       "libpq would read pieces of its credentials as other settings (write \"@\" as %40 and "
       "\"/\" as %2F in them)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connectionString);
    const Result<ConnectionTarget> got = connectionTarget(c.connectionString);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->message, c.want);
  }
}

}  // namespace
}  // namespace tessellon::sql
