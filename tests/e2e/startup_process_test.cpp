// Start-up of the real binary: its command line, its first log lines, what it
// serves, and how it ends when it cannot listen.

#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/exporter_process.h"
#include "support/test_cluster.h"

namespace {

using tessellon::testing::BoundPort;
using tessellon::testing::ExporterOptions;
using tessellon::testing::ExporterProcess;
using tessellon::testing::freeLoopbackPort;
using tessellon::testing::loopbackAddress;

// The binary with these arguments, reaching the Greenplum 6 fixture role;
// `port` is where the arguments make it listen (0: nowhere known).
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running, so without the variable no test
    // gets as far as starting a child.
    ASSERT_NE(std::getenv("TESSELLON_BINARY"), nullptr) << "TESSELLON_BINARY is not set";
  }
  // The port is passed twice by callers that send requests: inside the arguments for the binary,
  // and here for the options. The two must agree; cases that only wait for the process to end
  // leave it at 0.
  static ExporterOptions binary(std::vector<std::string> args, int port = 0) {
    ExporterOptions options = tessellon::testing::withDataSource(
        tessellon::testing::conninfo(tessellon::testing::Gp::V6), std::move(args));
    // Each test decides the listen address through its own arguments, including the cases that
    // give none or a bad one.
    options.listenOnFreePort = false;
    options.port = port;
    return options;
  }
};

// Group 1 captures the listen address. The pattern itself contains a parenthesis followed by a
// quote, which would end a plain raw string, hence the "re" delimiter.
const std::regex startLine(
    R"re(time="[^"]+" level=warning msg="Tessellon is starting and will listening on : ([^"]*)" source="main\.cpp:\d+")re");

TEST_F(Startup, FirstLogLineIsTheStartLineThenItServesTheExporterFamilies) {
  const int port = freeLoopbackPort();
  ExporterProcess child(binary({"--web.listen-address", loopbackAddress(port)}, port));
  const auto first = child.nextStderrLine();
  ASSERT_TRUE(first);
  std::smatch m;
  // The match results point into the string held by `first`, so it has to outlive `m`.
  ASSERT_TRUE(std::regex_match(*first, m, startLine)) << *first;
  EXPECT_EQ(m[1], loopbackAddress(port));

  const auto metrics = child.get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // The scrape counter already includes the request being answered, so this must be the child's
  // first metrics request. The newline after each value keeps 1 from also matching 10.
  for (const char* family : {"greenplum_up 1\n", "raderezar_irivurov_total_scraped 1\n",
                             "raderezar_irivurov_total_error 0\n",
                             "# TYPE raderezar_irivurov_scrape_duration_second gauge\n"}) {
    EXPECT_NE(metrics->body.find(family), std::string::npos) << family << "\n" << metrics->body;
  }
  EXPECT_EQ(metrics->body.find("process_cpu_seconds_total"), std::string::npos);

  // The metrics path is matched exactly: a trailing slash is enough to get a 404.
  for (const char* other : {"/", "/metrics/"}) {
    const auto res = child.get(other);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << other;
  }
}

// The level and the message of a text log line, the message as logged
// (inner quotes escaped).
std::pair<std::string, std::string> levelAndMessage(const std::string& line) {
  static const std::regex form(R"re(time="[^"]+" level=(\w+) msg="((?:[^"\\]|\\.)*)" .*)re");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return {"", line};
  return {m[1], m[2]};
}

// After the start line, start-up says where the scrapes will connect, as the
// environment sets it, and warns of what would make them fail; it connects
// nowhere and never shows the password.
TEST_F(Startup, SaysWhereTheScrapesWillConnectWithoutConnecting) {
  const BoundPort database(true);
  ASSERT_TRUE(database.ok());
  const std::string dbPort = std::to_string(database.port());
  // libpq's defaults where the settings leave something out.
  const std::vector<std::pair<std::string, std::string>> libpqDefaults{
      {"PGHOST", "pg.example"}, {"PGPORT", "6543"}, {"PGUSER", "envuser"}, {"PGDATABASE", ""}};
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::pair<std::string, std::string>> want;  // level, message
  };
  const std::string urlOrigin = " (settings from GPDB_DATA_SOURCE_URL; not tried at start-up)";
  const std::string defaultsOrigin =
      " (settings from libpq's defaults (neither GPDB_DATA_SOURCE_URL nor any SQL_EXPORTER_* is "
      "set); not tried at start-up)";
  const std::string dsnWarning =
      "DATA_SOURCE_NAME is set but not read by Tessellon: put the connection string in "
      "GPDB_DATA_SOURCE_URL";
  const std::vector<Case> cases{
      {{{"GPDB_DATA_SOURCE_URL",
         "postgresql://gp:Secret@127.0.0.1:" + dbPort + "/sales?sslmode=disable"}},
       {{"info", "scrapes will connect to host=127.0.0.1 port=" + dbPort + " dbname=sales user=gp" +
                     urlOrigin}}},
      {{{"SQL_EXPORTER_USER", "gp"},
        {"SQL_EXPORTER_PASS", "Secret"},
        {"SQL_EXPORTER_HOST", "127.0.0.1"},
        {"SQL_EXPORTER_PORT", dbPort},
        {"SQL_EXPORTER_DB_NAME", "postgres"}},
       {{"info", "scrapes will connect to host=127.0.0.1 port=" + dbPort +
                     " dbname=postgres user=gp (settings from the SQL_EXPORTER_* variables; not "
                     "tried at start-up)"}}},
      {libpqDefaults,
       {{"info", "scrapes will connect to host=pg.example port=6543 dbname=envuser user=envuser" +
                     defaultsOrigin}}},
      {{{"GPDB_DATA_SOURCE_URL", "host=127.0.0.1 user=gp"}, {"PGPORT", dbPort}},
       {{"info", "scrapes will connect to host=127.0.0.1 port=" + dbPort + " dbname=gp user=gp" +
                     urlOrigin}}},
      // What the best-known PostgreSQL exporter reads is named, never shown.
      {{{"DATA_SOURCE_NAME", "postgresql://gp:Secret@127.0.0.1:" + dbPort + "/db"},
        {"PGHOST", "pg.example"},
        {"PGPORT", "6543"},
        {"PGUSER", "envuser"},
        {"PGDATABASE", ""}},
       {{"warning", dsnWarning},
        {"info", "scrapes will connect to host=pg.example port=6543 dbname=envuser user=envuser" +
                     defaultsOrigin}}},
      {{{"DATA_SOURCE_NAME", "postgresql://gp:Secret@127.0.0.1/db"},
        {"GPDB_DATA_SOURCE_URL", "host=127.0.0.1 port=" + dbPort + " user=gp dbname=db"}},
       {{"info", "scrapes will connect to host=127.0.0.1 port=" + dbPort + " dbname=db user=gp" +
                     urlOrigin}}},
      {{{"DATA_SOURCE_NAME", "postgresql://gp:Secret@127.0.0.1/db"},
        {"SQL_EXPORTER_HOST", "127.0.0.1"},
        {"SQL_EXPORTER_USER", "gp"},
        {"SQL_EXPORTER_PORT", dbPort}},
       {{"info", "scrapes will connect to host=127.0.0.1 port=" + dbPort +
                     " dbname=gp user=gp (settings from the SQL_EXPORTER_* variables; not tried "
                     "at start-up)"}}},
      // A string libpq refuses: its misspelt option named, the password not.
      {{{"GPDB_DATA_SOURCE_URL", "host=127.0.0.1 user=gp password=Secret sslmod=disable"}},
       {{"warning",
         "the connection string from GPDB_DATA_SOURCE_URL cannot be used as it stands: libpq "
         "refuses it: invalid connection option \\\"sslmod\\\""}}},
      {{{"GPDB_DATA_SOURCE_URL", "postgresql://gp:50%offSecret@127.0.0.1/db"}},
       {{"warning",
         "the connection string from GPDB_DATA_SOURCE_URL cannot be used as it stands: libpq "
         "refuses it: invalid percent-encoded token: \\\"********\\\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.back().second);
    ExporterOptions options;
    options.env = c.env;
    ExporterProcess child(std::move(options));
    const auto first = child.nextStderrLine();
    ASSERT_TRUE(first) << child.stderrText();
    EXPECT_TRUE(std::regex_match(*first, startLine)) << *first;
    for (const auto& want : c.want) {
      const auto line = child.nextStderrLine();
      ASSERT_TRUE(line) << child.stderrText();
      EXPECT_EQ(levelAndMessage(*line), want) << *line;
    }
    ASSERT_TRUE(child.waitUntilListening()) << child.stderrText();
    pollfd waiting{database.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 100), 0) << "start-up connected to the database";
    ASSERT_TRUE(child.stop(SIGTERM));
    const std::string log = child.stderrText();
    EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("50%off"), std::string::npos) << log;
  }
}

TEST_F(Startup, DefaultRegistryServedOnlyWhenSwitchedOn) {
  const int port = freeLoopbackPort();
  ExporterProcess child(binary(
      {"--web.listen-address=" + loopbackAddress(port), "--no-disableDefaultMetrics"}, port));
  const auto metrics = child.get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // The leading newline and trailing space select the sample line itself; a HELP or TYPE comment
  // naming the family would not match.
  EXPECT_NE(metrics->body.find("\nprocess_cpu_seconds_total "), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("\ngreenplum_up 1\n"), std::string::npos) << metrics->body;
}

TEST_F(Startup, MetricsPathFromTheCommandLine) {
  const int port = freeLoopbackPort();
  ExporterProcess child(binary(
      {"--web.listen-address=" + loopbackAddress(port), "--web.telemetry-path=/probe"}, port));
  const auto probe = child.get("/probe");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);
  EXPECT_NE(probe->body.find("greenplum_up"), std::string::npos);
  // The flag moves the endpoint rather than adding a second one, so the default path is gone.
  const auto metrics = child.get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 404);
}

TEST_F(Startup, HelpVersionAndCommandLineErrorsEndBeforeServing) {
  struct Case {
    std::vector<std::string> args;
    int wantStatus;
    // Since the whole text must match, any extra output fails the case. A dot does not match a
    // newline in this regex syntax, so the multi-line help text needs (.|\n)*.
    std::string wantStderr;  // a regular expression over the whole of it
  };
  const std::vector<Case> cases{
      {{"--version"}, 0, "1\\.1\\.1\n"},
      {{"-h"}, 0, "(.|\n)*--web\\.listen-address(.|\n)*"},
      {{"--help"}, 0, "(.|\n)*--web\\.telemetry-path(.|\n)*"},
      {{"--bogus"}, 1, "tessellon: error: unknown long flag '--bogus', try --help\n"},
      {{"--disableDefaultMetrics=false"}, 1, "tessellon: error: unexpected false, try --help\n"},
      {{"--log.level=verbose"}, 1, "tessellon: error: .*verbose.*, try --help\n"},
      {{"--web.listen-address"},
       1,
       "tessellon: error: expected argument for flag '--web.listen-address', try --help\n"},
  };
  for (const auto& c : cases) {
    ExporterProcess child(binary(c.args));
    const auto status = child.wait();
    ASSERT_TRUE(status) << c.args[0];
    EXPECT_EQ(*status, c.wantStatus) << c.args[0];
    EXPECT_TRUE(std::regex_match(child.stderrText(), std::regex(c.wantStderr)))
        << c.args[0] << ": " << child.stderrText();
    // Even the version and help texts go to stderr, leaving stdout empty in every case.
    EXPECT_EQ(child.stdoutText(), "") << c.args[0];
  }
}

// A server that cannot listen is a failure: logged at error level, status 1.
TEST_F(Startup, ListenFailureIsLoggedAsErrorAndExitsOne) {
  // Holds the port for the whole loop, so that the first address is still occupied when the child
  // tries it.
  const BoundPort taken(true);
  ASSERT_TRUE(taken.ok());
  // One address already in use, one whose first octet exceeds 255, and one without a port.
  const std::vector<std::string> addresses{loopbackAddress(taken.port()), "256.1.1.1:80",
                                           "no-port"};
  for (const auto& listen : addresses) {
    ExporterProcess child(binary({"--web.listen-address=" + listen}));
    const auto status = child.wait();
    ASSERT_TRUE(status) << listen;
    EXPECT_EQ(*status, 1) << listen;
    const std::string err = child.stderrText();
    std::smatch m;
    const std::string firstLine = err.substr(0, err.find('\n'));
    // The start line is expected before the failure too, as it is logged ahead of the attempt to
    // listen.
    EXPECT_TRUE(std::regex_match(firstLine, m, startLine)) << err;
    // The newline in front of the pattern means the error has to come on a later line than the
    // start line.
    EXPECT_TRUE(std::regex_search(
        err, std::regex(R"re(\ntime="[^"]+" level=error msg="[^"]+" source="main\.cpp:\d+"\n)re")))
        << listen << ": " << err;
  }
}

}  // namespace
