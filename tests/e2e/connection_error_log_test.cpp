// Connection strings whose errors libpq words with pieces of the password:
// the real binary's log, at debug level, shows the kind of error and never
// the password, on every scrape, and names a misspelt option.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/exporter_process.h"
#include "support/http_client.h"

namespace {

using tessellon::http::testing::fetch;
using tessellon::testing::ExporterProcess;
using tessellon::testing::withDataSource;

TEST(ConnectionErrorLog, NoPieceOfThePasswordIsLogged) {
  struct Case {
    std::string url;
    std::vector<std::string> secrets;
    std::string shown;  // what the log says instead
  };
  const Case cases[] = {
      {"postgresql://gp6:50%offSecret@127.0.0.1:1/postgres",
       {"offSecret", "50%off"},
       "invalid percent-encoded token: \\\"********\\\""},
      {"postgresql://gp6:pa/ssword@127.0.0.1:1/postgres",
       {"\\\"pa\\\"", "ssword"},
       "invalid integer value \\\"********\\\""},
      {"postgresql://gp6:Secret@[::1/postgres",
       {"Secret"},
       "IPv6 host address in URI: \\\"********\\\""},
      // What the operator misspelt is shown, the password still not.
      {"postgresql://gp6:Secret@127.0.0.1:1/postgres?connect_timout=5",
       {"Secret"},
       "invalid URI query parameter: \\\"connect_timout\\\""},
      {"host=127.0.0.1 port=1 user=gp6 password=Secret sslmod=disable",
       {"Secret"},
       "invalid connection option \\\"sslmod\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ExporterProcess exporter(withDataSource(c.url, {"--log.level=debug"}));
    ASSERT_TRUE(exporter.waitUntilListening()) << exporter.stderrText();
    for (int scrape = 0; scrape < 2; ++scrape) {
      auto reply = fetch(exporter.port(), "GET", "/metrics");
      ASSERT_TRUE(reply);
      EXPECT_NE(reply->body.find("greenplum_up 0"), std::string::npos);
    }
    ASSERT_TRUE(exporter.stop(SIGTERM));
    const std::string log = exporter.stderrText();
    EXPECT_NE(log.find("check database connection failed, error:"), std::string::npos) << log;
    EXPECT_NE(log.find(c.shown), std::string::npos) << log;
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
    }
  }
}

}  // namespace
