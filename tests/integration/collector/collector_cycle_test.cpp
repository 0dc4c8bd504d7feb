// Collection cycles of GreenPlumCollector against the real test server, with
// fake scrapers standing in for the real ones.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collector/collector.h"
#include "collector/dsn.h"
#include "collector/exporter_metrics.h"
#include "collector/scraper.h"
#include "integration/scrapers/scraper_harness.h"
#include "platform/log/log.h"
#include "support/connection_sources.h"
#include "support/log_capture.h"
#include "support/test_cluster.h"
#include "support/vector_sink.h"

namespace tessellon::collector {
namespace {

using testing::Gp;
using testing::VectorSink;

// A scraper whose behaviour each test writes.
class FakeScraper final : public Scraper {
 public:
  using Body = std::function<MaybeError(sql::Handle&, metrics::Sink&, int)>;
  // The body is handed over by value, but the tests' lambdas mostly capture locals by reference.
  // Those locals must therefore outlive the last collection cycle that uses the fake.
  FakeScraper(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  std::string_view Name() const override { return name_; }
  MaybeError Scrape(sql::Handle& db, metrics::Sink& ch, int ver) const override {
    // Scrape is const, yet a body may count runs or record versions, because what it changes lives
    // in the test's captured variables and not in this object.
    return body_(db, ch, ver);
  }

 private:
  std::string name_;
  Body body_;
};

// The one label carries the name of the scraper that pushed the sample, so samples of two fakes in
// the same sink can be told apart. Tests also compare this descriptor by address, which is why it
// is one shared object.
const metrics::Desc fakeDesc("greenplum", "test", "fake", "A fake scraper's sample", {"scraper"});

// The value is fixed at 1, since tests look at the presence, order and label of the sample. An
// ASSERT needs a function returning void and leaves only this helper, not the test that called it.
void pushFake(metrics::Sink& ch, const std::string& scraper) {
  auto sample = metrics::NewConstMetric(fakeDesc, metrics::ValueType::Gauge, 1, {scraper});
  ASSERT_FALSE(sample.error);
  ch.push(std::move(sample.value));
}

// A port on the loopback address where nothing listens.
int closedPort() {
  // Binds a socket to learn a port number and closes it without ever calling listen, so a
  // connection attempt to that port finds no listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads back which one it was.
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // getsockname reads this as the size of the buffer and overwrites it with the size of the
  // address, so it has to be set before the call.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel stores the port in network byte order, while the connection strings need the plain
  // number.
  return ntohs(addr.sin_port);
}

// Sessions the exporter holds open on the server (its sessions carry the
// application name "tessellon"). A session ends on the server a moment after
// the client closes it, so wait a bounded while for the expected count.
int exporterSessions(int expected) {
  // The last count read is returned even when the wait runs out, so a failing expectation shows
  // how many sessions were really there.
  int count = -1;
  // A hundred attempts with a 50 ms pause give up after about five seconds, plus the time the
  // queries take. A count that matches at once costs no pause.
  for (int attempt = 0; attempt < 100; ++attempt) {
    count = std::stoi(testing::superExec(
        "select count(*) from pg_catalog.pg_stat_activity where application_name = 'tessellon'"));
    if (count == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return count;
}

// Each test starts with no connection variable set and the log captured. The
// collector reads the test's variables through dataSourceName, as the
// exporter reads its environment.
class CollectorCycle : public ::testing::Test {
 protected:
  // Setting a name again replaces its value, which is how a test moves a living collector to
  // another server between two cycles.
  void setEnv(const std::string& name, const std::string& value) { variables_[name] = value; }
  void clearEnv() { variables_.clear(); }

  // Adds the role's variables to those already set and removes none, so a GPDB_DATA_SOURCE_URL set
  // earlier stays beside them. The precedence cases depend on that.
  void useExporterEnv(Gp gp) {
    for (const auto& [name, value] : testing::exporterEnv(gp)) setEnv(name, value);
  }

  // The connection string is worked out inside the lambda, at each call, and not when the
  // collector is made. Tests build the collector first and change variables_ afterwards, so a
  // string computed here once would keep the collector on its first settings.
  ConnectionSource source() {
    return [env = testing::mapEnvironment(variables_)] { return dataSourceName(env); };
  }

  // Taking empties the capture: a second call returns only lines logged since the first. Tests use
  // this to look at one cycle at a time.
  std::vector<testing::LogEntry> takeLog() { return logs_.take(); }

  // The messages of one level; the whole log so far is taken.
  std::vector<std::string> messages(log::Level level) {
    // Lines of other levels are dropped along with the ones returned, so a test that needs two
    // levels of the same cycle has to call takeLog once and sort the lines itself.
    std::vector<std::string> out;
    for (const auto& line : takeLog()) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }

  // The four exporter samples, which every cycle pushes last.
  struct ExporterValues {
    // The fields stand in the order in which the samples are pushed, because exporterValues fills
    // them by position.
    double scraped, errors, duration, up;
  };
  // Reads the last four samples and checks their names and types on the way, so that a change of
  // push order shows up as a wrong name and not as a puzzling value.
  static ExporterValues exporterValues(const VectorSink& sink) {
    const auto& s = sink.samples;
    EXPECT_GE(s.size(), 4u);
    // EXPECT_GE does not stop the function, and with fewer than four samples the unsigned n - 4
    // would wrap round to a huge index. The -1 values match no expectation in these tests.
    if (s.size() < 4) return {-1, -1, -1, -1};
    const std::size_t n = s.size();
    const std::vector<std::pair<std::string, metrics::ValueType>> order{
        {"raderezar_irivurov_total_scraped", metrics::ValueType::Counter},
        {"raderezar_irivurov_total_error", metrics::ValueType::Counter},
        {"raderezar_irivurov_scrape_duration_second", metrics::ValueType::Gauge},
        {"greenplum_up", metrics::ValueType::Gauge}};
    for (std::size_t i = 0; i < 4; ++i) {
      // Counts from the end, whatever the scrapers pushed before. With five samples, n - 4 is 1,
      // so indexes 1 to 4 are checked and index 0 is the scraper's.
      EXPECT_EQ(s[n - 4 + i].desc->fqName(), order[i].first);
      EXPECT_EQ(s[n - 4 + i].type, order[i].second) << order[i].first;
    }
    return {s[n - 4].value, s[n - 3].value, s[n - 2].value, s[n - 1].value};
  }

 private:
  // Stands in for the process environment, so tests need not touch the real one.
  std::map<std::string, std::string> variables_;
  // The collector's own lines, info and above, as the exporter logs by
  // default.
  testing::LogCapture logs_{log::Level::Info};
};

// One collector lives through a failed and a successful cycle. This shows that a failed first
// check does not stick, and that the counters run on across cycles.
TEST_F(CollectorCycle, ServerDownAtFirstRequestThenUp) {
  int runs = 0;
  FakeScraper fake("fake_scraper", [&](sql::Handle&, metrics::Sink& ch, int) {
    ++runs;
    pushFake(ch, "fake_scraper");
    return MaybeError{};
  });
  // Made before any variable is set: the settings are first needed when Collect runs.
  const auto collector = NewCollector({&fake}, source());

  setEnv("GPDB_DATA_SOURCE_URL",
         "postgresql://127.0.0.1:" + std::to_string(closedPort()) + "/postgres?sslmode=disable");
  VectorSink down;
  collector->Collect(down);
  ASSERT_EQ(down.samples.size(), 4u) << "no scraper sample when the check fails";
  auto values = exporterValues(down);
  // The cycle counts as scraped although its check failed; the failure shows in the error counter
  // and in greenplum_up.
  EXPECT_EQ(values.scraped, 1);
  EXPECT_EQ(values.errors, 1);
  EXPECT_GT(values.duration, 0);
  EXPECT_EQ(values.up, 0);
  EXPECT_EQ(runs, 0);
  const auto log = takeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, log::Level::Error);
  // rfind with position 0 can only match at the start, so this tests for a prefix. The cause that
  // follows depends on the platform, and the next check only asks that there is one.
  EXPECT_EQ(log[0].message.rfind("check database connection failed, error:", 0), 0u)
      << log[0].message;
  EXPECT_GT(log[0].message.size(), std::string("check database connection failed, error:").size());

  setEnv("GPDB_DATA_SOURCE_URL", testing::conninfo(Gp::V6));
  VectorSink up;
  collector->Collect(up);
  // One sample from the fake and four from the exporter.
  ASSERT_EQ(up.samples.size(), 5u);
  EXPECT_EQ(up.samples[0].desc, &fakeDesc) << "scraper samples come before the exporter's";
  values = exporterValues(up);
  EXPECT_EQ(values.scraped, 2);
  // The total is kept from the first cycle: a successful one neither adds to it nor resets it.
  EXPECT_EQ(values.errors, 1);
  EXPECT_GT(values.duration, 0);
  EXPECT_EQ(values.up, 1);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(messages(log::Level::Error).empty());
}

// Which server the connection variables reach, read anew at every cycle, and
// the major version read there.
TEST_F(CollectorCycle, ConnectionSettingsFromTheEnvironment) {
  struct Case {
    std::string label;
    std::optional<std::string> url;  // GPDB_DATA_SOURCE_URL
    std::optional<Gp> exporterEnv;   // SQL_EXPORTER_* of that role
    double wantUp;
    int wantVer;  // as handed to the scraper; 0: the scraper must not run
  };
  // A single port serves the whole table, as nothing in the test starts listening on it.
  const int deadPort = closedPort();
  const std::vector<Case> cases{
      // The v6 role's password holds a blank, a colon, an at-sign and a slash.
      {"variables of the v6 role", std::nullopt, Gp::V6, 1, 6},
      {"variables of the v5 role", std::nullopt, Gp::V5, 1, 5},
      {"empty URL falls back to the variables", "", Gp::V6, 1, 6},
      {"URL wins over the variables", testing::url(Gp::V5), Gp::V6, 1, 5},
      {"key=value connection string", testing::conninfo(Gp::V6), std::nullopt, 1, 6},
      {"URL to a dead port wins over working variables",
       "host=127.0.0.1 port=" + std::to_string(deadPort) + " dbname=postgres", Gp::V6, 0, 0},
  };
  for (const auto& c : cases) {
    // The fixture's variables outlive a pass of the loop, so without this a case would inherit the
    // URL of the one before it.
    clearEnv();
    // An absent optional leaves the variable unset, while an empty string sets it to nothing. The
    // third case needs that difference.
    if (c.url) setEnv("GPDB_DATA_SOURCE_URL", *c.url);
    if (c.exporterEnv) useExporterEnv(*c.exporterEnv);

    // Stays 0 when the scraper is never called, which is what the dead port case expects as
    // wantVer.
    int seenVer = 0;
    FakeScraper fake("fake_scraper", [&](sql::Handle&, metrics::Sink&, int ver) {
      seenVer = ver;
      return MaybeError{};
    });
    // A new collector for each case keeps a version read in one case from passing for the result
    // of the next.
    const auto collector = NewCollector({&fake}, source());
    VectorSink sink;
    collector->Collect(sink);
    EXPECT_EQ(exporterValues(sink).up, c.wantUp) << c.label;
    EXPECT_EQ(seenVer, c.wantVer) << c.label;
    // Reading the messages also empties the log, so each case counts its own errors: none when the
    // server is up, one when the check fails.
    const auto errors = messages(log::Level::Error);
    EXPECT_EQ(errors.size(), c.wantUp == 1 ? 0u : 1u) << c.label;
  }
}

// The connection itself works here and only the version check fails, so an open connection exists
// that the failing path has to close.
TEST_F(CollectorCycle, PlainPostgresFailsTheCheckAndLeavesNoSessionBehind) {
  // The superuser's search_path has no Greenplum shim: version() is PostgreSQL's.
  setEnv("GPDB_DATA_SOURCE_URL", testing::superConninfo());
  bool ran = false;
  FakeScraper fake("fake_scraper", [&](sql::Handle&, metrics::Sink&, int) {
    ran = true;
    return MaybeError{};
  });
  const auto collector = NewCollector({&fake}, source());
  // The second cycle proves that the failure repeats in full: the error total goes from 1 to 2,
  // and both lines are logged again.
  for (int cycle = 1; cycle <= 2; ++cycle) {
    VectorSink sink;
    collector->Collect(sink);
    const auto values = exporterValues(sink);
    EXPECT_EQ(values.up, 0);
    EXPECT_EQ(values.errors, cycle);
    // The frozen line, then what version() said.
    const auto errors = messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].starts_with("check database connection failed, error:")) << errors[0];
    EXPECT_TRUE(errors[1].starts_with(
        "the server is neither Greenplum nor Cloudberry: version() returned \"PostgreSQL "))
        << errors[1];
    EXPECT_EQ(exporterSessions(0), 0) << "cycle " << cycle;
  }
  EXPECT_FALSE(ran);
}

// Every product of the family is recognised from its version() text: a
// "Greenplum Database X.Y.Z" by its own major, a Cloudberry release as the
// Greenplum 7 whose catalogue it keeps. Any other text fails the check with
// the read error of a plain PostgreSQL server, and a second line that says
// what version() returned and what is served.
TEST_F(CollectorCycle, RecognisesTheGreenplumFamilyByItsVersionText) {
  // The whole text is compared, because a server whose version() text matches no known product
  // must give exactly this read error: the pattern finds nothing, and the resulting NULL does not
  // fit an integer.
  const std::string plainError =
      "check database connection failed, error:column 1 (\"regexp_matches\"): NULL cannot be "
      "read into an integer";
  // The returned text is quoted in full within the line, so the expected message is built anew for
  // each case.
  auto notServed = [](const std::string& text) {
    return "the server is neither Greenplum nor Cloudberry: version() returned \"" + text +
           "\"; Tessellon serves Greenplum 5, 6 and 7 (\"Greenplum Database X.Y.Z\") and "
           "Cloudberry (\"Cloudberry Database X.Y.Z\", \"Apache Cloudberry X.Y.Z\")";
  };
  struct Case {
    std::string text;
    int wantVer;  // 0: the check fails; -1: it fails on a read of a Greenplum text
  };
  // The near misses mark the edges of the pattern: "Apache Cloudberry 2.0" lacks the third number,
  // and "Cloudberry 2.0.0" lacks both the word "Database" and the word "Apache". Greenplum 8
  // passes with its own major, so the check does not limit the number to the majors named in the
  // message.
  const std::vector<Case> cases{
      {"PostgreSQL 12.12 (Greenplum Database 7.0.0 build commit:0a7a35) on x86_64-pc-linux-gnu", 7},
      {"PostgreSQL 12.12 (Greenplum Database 7.2.1-WHPG build dev) on x86_64-pc-linux-gnu", 7},
      {"PostgreSQL 12.22 (Greenplum Database 8.0.0 build dev) on x86_64-pc-linux-gnu", 8},
      {"PostgreSQL 14.4 (Cloudberry Database 1.6.0 build 1) on x86_64-pc-linux-gnu", 7},
      {"PostgreSQL 14.4 (Apache Cloudberry 2.0.0-incubating build 1) on x86_64-pc-linux-gnu", 7},
      {"PostgreSQL 14.4 (Apache Cloudberry 3.1.0 build 1) on x86_64-pc-linux-gnu", 7},
      {"PostgreSQL 15.4 on x86_64-pc-linux-gnu, compiled by gcc 12.2.0, 64-bit", 0},
      {"PostgreSQL 14.4 (Apache Cloudberry 2.0 build 1) on x86_64-pc-linux-gnu", 0},
      {"PostgreSQL 14.4 (Cloudberry 2.0.0 build 1) on x86_64-pc-linux-gnu", 0},
      // Named, but the major does not fit: only the read error.
      {"PostgreSQL 12.12 (Greenplum Database 99999999999999999999.0.0 build dev)", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text goes unescaped into a quoted SQL literal inside a $$ body, so a case must contain
    // neither a single quote nor two dollar signs in a row. The shadow is made anew in each pass
    // and ends with it.
    const testing::Shadow shadow(
        "create function version() returns text language sql as $$ select '" + c.text +
        "'::text $$");
    setEnv("GPDB_DATA_SOURCE_URL", shadow.conninfo(Gp::V7));
    int seenVer = 0;
    FakeScraper fake("fake_scraper", [&](sql::Handle&, metrics::Sink&, int ver) {
      seenVer = ver;
      return MaybeError{};
    });
    const auto collector = NewCollector({&fake}, source());
    VectorSink sink;
    collector->Collect(sink);
    const auto values = exporterValues(sink);
    // Both failure codes, 0 and -1, mean that the scraper is not called and seenVer keeps its 0;
    // max turns -1 into that 0.
    EXPECT_EQ(seenVer, std::max(c.wantVer, 0));
    EXPECT_EQ(values.up, c.wantVer <= 0 ? 0 : 1);
    EXPECT_EQ(values.errors, c.wantVer <= 0 ? 1 : 0);
    const auto errors = messages(log::Level::Error);
    // A text that names Greenplum gets no second line, since calling that server "neither
    // Greenplum nor Cloudberry" would be untrue. Only the prefix is compared here.
    if (c.wantVer == -1) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with("check database connection failed, error:")) << errors[0];
    } else if (c.wantVer == 0) {
      // ElementsAre checks number and order as well: the read error comes first, the explanation
      // second.
      EXPECT_THAT(errors, ::testing::ElementsAre(plainError, notServed(c.text)));
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

// A failing version read fails the check, and the major version read before
// stays as it was: a version() that raises before its row, and one whose row
// arrives but whose statement then fails at commit (a deferred constraint),
// which only the end of the rows reports.
TEST_F(CollectorCycle, FailingVersionReadFailsTheCheck) {
  // The drop sits in a destructor so that it also runs when an ASSERT leaves the test early.
  // Otherwise the schema would remain on the server and the next run's "create schema" would fail.
  struct DropSchema {
    ~DropSchema() { testing::superExec("drop schema if exists tessellon_broken_version cascade"); }
  } dropSchema;
  testing::superExec("create schema tessellon_broken_version");
  testing::superExec("create schema tessellon_late_failure");
  struct DropLate {
    ~DropLate() { testing::superExec("drop schema if exists tessellon_late_failure cascade"); }
  } dropLate;
  // Raises before any row exists, so the error comes from running the statement itself.
  testing::superExec(
      "create function tessellon_broken_version.version() returns text language plpgsql as "
      "$$ begin raise exception 'version unavailable'; end $$");
  // A deferred foreign key is not checked at the insert but at commit, which lets the row of the
  // same statement reach the client first.
  testing::superExec(
      "create table tessellon_late_failure.parent (id int primary key);"
      "create table tessellon_late_failure.child (id int references "
      "tessellon_late_failure.parent deferrable initially deferred)");
  // Inserts a child whose parent 1 does not exist, then returns a text that would pass as
  // Greenplum 7. A reader that stopped after the row, without asking how the rows ended, would
  // accept the server.
  testing::superExec(
      "create function tessellon_late_failure.version() returns text language sql as "
      "$$ insert into tessellon_late_failure.child values (1); "
      "select 'Greenplum Database 7.0.0 build dev'::text $$");

  struct Case {
    std::string schema;
    std::string wantError;
  };
  const std::vector<Case> cases{
      {"tessellon_broken_version", "version unavailable"},
      {"tessellon_late_failure", "foreign key"},
  };
  for (const auto& c : cases) {
    // Gets one entry for each cycle that reaches the scraper, so a cycle with a failed check
    // leaves a gap and not an entry.
    std::vector<int> seen;
    FakeScraper fake("fake_scraper", [&](sql::Handle&, metrics::Sink&, int ver) {
      seen.push_back(ver);
      return MaybeError{};
    });
    const auto collector = NewCollector({&fake}, source());
    VectorSink first;
    // Starts from a good version 5, so that the failing cycle has an earlier value it could
    // wrongly hand on.
    setEnv("GPDB_DATA_SOURCE_URL", testing::conninfo(Gp::V5));
    collector->Collect(first);
    EXPECT_EQ(exporterValues(first).up, 1);

    // PostgreSQL searches pg_catalog first unless the path names it. Listing it after the test's
    // schema makes an unqualified version() resolve to the broken function.
    setEnv("GPDB_DATA_SOURCE_URL",
           testing::superConninfo() + " options='-c search_path=" + c.schema + ",pg_catalog'");
    VectorSink broken;
    collector->Collect(broken);
    EXPECT_EQ(exporterValues(broken).up, 0) << c.schema;
    const auto errors = messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u) << c.schema;
    EXPECT_NE(errors[0].find(c.wantError), std::string::npos) << errors[0];

    // Back on a Greenplum 6 server the version is read afresh.
    setEnv("GPDB_DATA_SOURCE_URL", testing::conninfo(Gp::V6));
    VectorSink again;
    collector->Collect(again);
    EXPECT_EQ(exporterValues(again).up, 1);
    // Three cycles but two entries: 5 from the first and 6 from the last. The broken cycle ran no
    // scraper, neither with the old version nor with the 7 of the late failure.
    EXPECT_EQ(seen, (std::vector<int>{5, 6})) << c.schema;
    EXPECT_EQ(exporterSessions(0), 0);
  }
}

// Every cycle runs on a server connection of its own, and none stays open
// between requests.
TEST_F(CollectorCycle, NoConnectionHeldBetweenRequests) {
  useExporterEnv(Gp::V6);
  std::vector<std::int64_t> pids;
  std::vector<int> openDuringScrape;
  FakeScraper fake("fake_scraper", [&](sql::Handle& db, metrics::Sink&, int) {
    // The backend's process id identifies the server session, so two cycles sharing a connection
    // would report the same number.
    auto rows = db.query("select pg_backend_pid()");
    if (rows.error) return rows.error;
    std::int64_t pid = 0;
    while (rows.value.next()) {
      if (auto err = rows.value.scan(pid)) return err;
    }
    rows.value.close();
    pids.push_back(pid);
    // Counted from within the scrape, over the superuser's connection: the one session expected is
    // the cycle's own, still open at this moment.
    openDuringScrape.push_back(exporterSessions(1));
    return MaybeError{};
  });
  const auto collector = NewCollector({&fake}, source());
  for (int cycle = 0; cycle < 2; ++cycle) {
    VectorSink sink;
    collector->Collect(sink);
    EXPECT_EQ(exporterValues(sink).up, 1);
    EXPECT_EQ(exporterSessions(0), 0) << "after cycle " << cycle;
  }
  ASSERT_EQ(pids.size(), 2u);
  // Together with the zero count after each cycle, this shows that a connection is opened for
  // every cycle and not kept and reused.
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_EQ(openDuringScrape, (std::vector<int>{1, 1}));
}

// The registry is told of the four exporter families alone, in this order,
// by the very descriptors each cycle pushes last; they count from 0.
TEST_F(CollectorCycle, AnnouncesTheFourFamiliesItPushes) {
  // Built apart from a collector, so the starting values can be read before a cycle has counted
  // anything.
  const auto fresh = NewMetrics();
  for (const auto& sample : {fresh->totalScraped.sample(), fresh->totalError.sample(),
                             fresh->scrapeDuration.sample(), fresh->greenPlumUp.sample()}) {
    EXPECT_EQ(sample.value, 0) << sample.desc->fqName();
  }

  useExporterEnv(Gp::V6);
  FakeScraper fake("fake_scraper", [&](sql::Handle&, metrics::Sink& ch, int) {
    pushFake(ch, "fake_scraper");
    return MaybeError{};
  });
  const auto collector = NewCollector({&fake}, source());
  std::vector<const metrics::Desc*> announced;
  collector->Describe(announced);
  std::vector<std::string> names;
  for (const metrics::Desc* desc : announced) {
    names.push_back(desc->fqName());
    EXPECT_TRUE(desc->labelNames().empty()) << desc->fqName();
    EXPECT_FALSE(desc->error()) << desc->fqName();
  }
  // The order announced differs from the order pushed: greenplum_up is announced first but pushed
  // last.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "greenplum_up", "raderezar_irivurov_scrape_duration_second",
                       "raderezar_irivurov_total_scraped", "raderezar_irivurov_total_error"}));

  VectorSink sink;
  collector->Collect(sink);
  ASSERT_EQ(sink.samples.size(), 5u);
  const auto& s = sink.samples;
  // Puts the pushed samples into the announced order. Index 0 is the fake's, then come scraped,
  // error, duration and up at 1 to 4, so up, duration, scraped, error is 4, 3, 1, 2. Pointers are
  // compared, so an equal copy of a descriptor would not do.
  EXPECT_EQ((std::vector<const metrics::Desc*>{s[4].desc, s[3].desc, s[1].desc, s[2].desc}),
            announced);
  const auto values = exporterValues(sink);
  EXPECT_EQ(values.scraped, 1);
  EXPECT_EQ(values.errors, 0);
}

TEST_F(CollectorCycle, NoScraperLogsConnectionLineAndReportOfTheCheckOnly) {
  useExporterEnv(Gp::V6);
  // Without scrapers the log holds what the cycle itself writes, with no start or end lines
  // between.
  const auto collector = NewCollector({}, source());
  VectorSink sink;
  collector->Collect(sink);
  EXPECT_EQ(sink.samples.size(), 4u);
  EXPECT_EQ(exporterValues(sink).up, 1);

  const auto log = takeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, log::Level::Info);
  EXPECT_EQ(log[0].message, "check connections ok!");
  EXPECT_EQ(log[0].source.rfind("collector.cpp:", 0), 0u) << log[0].source;
  EXPECT_EQ(log[1].level, log::Level::Info);
  // The raw pieces leave \n to the regex engine, while the plain piece in the middle holds real
  // line breaks; both match the same character. With one task timed, its share has to be 100%.
  const std::regex report(
      R"(prometheus scraped Tessellon successfully at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9}, detail elapsed:)"
      R"(StopWatch 'scrape': running time \(ms\) = \d+\n)"
      "-{41}\nms        %         Task name\n-{41}\n"
      R"(\d+ +100% +check connections\n)");
  // regex_match must cover the whole message, so a further task line after "check connections"
  // would fail the test.
  EXPECT_TRUE(std::regex_match(log[1].message, report)) << log[1].message;
}

TEST_F(CollectorCycle, FailingScraperIsLoggedAndTheNextOneRuns) {
  useExporterEnv(Gp::V6);
  FakeScraper failing("failing_scraper", [](sql::Handle&, metrics::Sink& ch, int) {
    pushFake(ch, "failing_scraper");
    // The error comes after a sample was pushed, to show that the sample is kept and not
    // withdrawn.
    return MaybeError{Error{"boom"}};
  });
  FakeScraper working("working_scraper", [](sql::Handle&, metrics::Sink& ch, int) {
    pushFake(ch, "working_scraper");
    return MaybeError{};
  });
  const auto collector = NewCollector({&failing, &working}, source());
  VectorSink sink;
  collector->Collect(sink);
  ASSERT_EQ(sink.samples.size(), 6u);
  EXPECT_EQ(sink.samples[0].labelValues, std::vector<std::string>{"failing_scraper"});
  EXPECT_EQ(sink.samples[1].labelValues, std::vector<std::string>{"working_scraper"});
  const auto values = exporterValues(sink);
  EXPECT_EQ(values.up, 1);
  // A failing scraper leaves this total alone and is seen only in the log.
  EXPECT_EQ(values.errors, 0);

  std::vector<std::string> lines;
  for (const auto& line : takeLog()) lines.push_back(line.message);
  // Six lines in a fixed order plus the closing report, whose times vary and which is therefore
  // searched for the task names only.
  ASSERT_EQ(lines.size(), 7u);
  const std::vector<std::string> want{
      "check connections ok!",
      "#### scraping start : failing_scraper",
      "get metrics for scraper:failing_scraper failed, error:boom",
      "#### scraping end : failing_scraper",
      "#### scraping start : working_scraper",
      "#### scraping end : working_scraper",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), want);
  EXPECT_NE(lines[6].find("scraping: failing_scraper\n"), std::string::npos) << lines[6];
  EXPECT_NE(lines[6].find("scraping: working_scraper\n"), std::string::npos) << lines[6];
}

// Two threads call Collect on the same collector. Each cycle must finish before the other begins,
// and both requests must get a full result.
TEST_F(CollectorCycle, SimultaneousCollectsRunWholeCyclesOneAfterTheOther) {
  useExporterEnv(Gp::V6);
  // Guards events, which the body changes from both threads. It is not held during the sleep, so
  // overlapping cycles would show as two "enter" in a row and would not be hidden by this lock.
  std::mutex eventsMu;
  std::vector<std::string> events;
  FakeScraper slow("slow_scraper", [&](sql::Handle&, metrics::Sink& ch, int) {
    {
      std::lock_guard lock(eventsMu);
      events.push_back("enter");
    }
    // Long enough for the other request to arrive while this one runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pushFake(ch, "slow_scraper");
    std::lock_guard lock(eventsMu);
    events.push_back("leave");
    return MaybeError{};
  });
  const auto collector = NewCollector({&slow}, source());
  VectorSink a, b;
  std::thread first([&] { collector->Collect(a); });
  std::thread second([&] { collector->Collect(b); });
  first.join();
  second.join();

  EXPECT_EQ(events, (std::vector<std::string>{"enter", "leave", "enter", "leave"}));
  // Which thread goes first is open, so the two totals are compared as a set: one sink has 1 and
  // the other 2.
  std::set<double> scraped;
  for (const VectorSink* sink : {&a, &b}) {
    ASSERT_EQ(sink->samples.size(), 5u);
    const auto values = exporterValues(*sink);
    EXPECT_EQ(values.up, 1);
    scraped.insert(values.scraped);
  }
  EXPECT_EQ(scraped, (std::set<double>{1, 2}));

  // The same order seen from outside the scrapers: the check and the final report also belong to
  // the part that must not overlap.
  std::vector<std::string> cycleLines;
  for (const auto& line : takeLog()) {
    if (line.message == "check connections ok!") cycleLines.push_back("begin");
    if (line.message.rfind("prometheus scraped", 0) == 0) cycleLines.push_back("end");
  }
  EXPECT_EQ(cycleLines, (std::vector<std::string>{"begin", "end", "begin", "end"}));
}

// A deadline like the HTTP layer makes of a scrape timeout.
Deadline scrapeDeadlineIn(std::chrono::milliseconds budget) {
  // The reason travels with the deadline and turns up word for word in the log. With a budget of
  // 700 ms it reads "scrape deadline of 700ms exceeded".
  return Deadline{std::chrono::steady_clock::now() + budget,
                  "scrape deadline of " + std::to_string(budget.count()) + "ms exceeded"};
}

// Far beyond every deadline of these tests: a cycle that took this long hung.
constexpr auto kHung = std::chrono::seconds(15);

TEST_F(CollectorCycle, DeadlineCutsAScraperShortAndNoLaterScraperRuns) {
  useExporterEnv(Gp::V6);
  bool laterRan = false;
  FakeScraper slow("slow_scraper", [&](sql::Handle& db, metrics::Sink& ch, int) {
    pushFake(ch, "slow_scraper");
    // Sleeps far longer than the 700 ms budget, so the query can end in time only by being
    // cancelled; its error then carries the deadline's text.
    auto rows = db.query("select pg_sleep(60)");
    return rows.error;
  });
  FakeScraper later("later_scraper", [&](sql::Handle&, metrics::Sink&, int) {
    laterRan = true;
    return MaybeError{};
  });
  const auto collector = NewCollector({&slow, &later}, source());
  VectorSink sink;
  const auto start = std::chrono::steady_clock::now();
  // The empty second member means that no check for a departed client is supplied.
  const auto outcome = collector->CollectFor(
      sink, metrics::ScrapeContext{scrapeDeadlineIn(std::chrono::milliseconds(700)), {}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHung);
  // Running out of time within a cycle still counts as collected. The other outcomes are for
  // requests whose cycle never began.
  EXPECT_EQ(outcome, metrics::CollectOutcome::Collected);
  EXPECT_FALSE(laterRan);
  ASSERT_EQ(sink.samples.size(), 5u) << "what was gathered stays, with the four own metrics";
  const auto values = exporterValues(sink);
  EXPECT_EQ(values.up, 1);
  // The check had succeeded before the deadline passed, so up stays 1 and no error is counted.
  EXPECT_EQ(values.errors, 0);
  std::vector<std::string> errors, warnings;
  for (const auto& line : takeLog()) {
    if (line.level == log::Level::Error) errors.push_back(line.message);
    if (line.level == log::Level::Warn) warnings.push_back(line.message);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"get metrics for scraper:slow_scraper failed, "
                                              "error:scrape deadline of 700ms exceeded"}));
  // The scrapers left out are named in one warning and get no error line each, as they did not
  // fail.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "scrape deadline of 700ms exceeded, scrapers not run: later_scraper"}));
  // The cancelled statement and its connection are gone from the server.
  EXPECT_EQ(exporterSessions(0), 0);
}

TEST_F(CollectorCycle, DeadlinePassingBeforeTheCheckSucceedsFailsTheCheck) {
  // The kernel completes the handshake; nothing ever answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connections wait in the backlog and accept is never called, so the client connects and then
  // waits for a reply until its deadline ends the wait.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  setEnv("GPDB_DATA_SOURCE_URL",
         "postgresql://u@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
             "/postgres?sslmode=disable");
  FakeScraper never("never_scraper", [&](sql::Handle&, metrics::Sink&, int) {
    ADD_FAILURE() << "no scraper runs without a connection";
    return MaybeError{};
  });
  const auto collector = NewCollector({&never}, source());
  VectorSink sink;
  const auto start = std::chrono::steady_clock::now();
  // The listening socket stays open until this call returns. Closing it earlier would reset the
  // connection and replace the deadline's message with a network error.
  collector->CollectFor(
      sink, metrics::ScrapeContext{scrapeDeadlineIn(std::chrono::milliseconds(500)), {}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHung);
  ::close(fd);
  ASSERT_EQ(sink.samples.size(), 4u);
  const auto values = exporterValues(sink);
  EXPECT_EQ(values.up, 0);
  // A deadline during the check is counted as a failed check, unlike one that passes during a
  // scraper.
  EXPECT_EQ(values.errors, 1);
  EXPECT_EQ(messages(log::Level::Error),
            (std::vector<std::string>{
                "check database connection failed, error:scrape deadline of 500ms exceeded"}));
}

// One cycle is held inside its scraper while two more requests arrive, one with a short deadline
// and one whose client has left. Neither may run a cycle or push a sample.
TEST_F(CollectorCycle, NoCycleForARequestWhoseClientHasGoneOrWhoseDeadlinePassedWaiting) {
  useExporterEnv(Gp::V6);
  std::mutex mu;
  std::condition_variable changed;
  // Both flags are guarded by mu: inside tells the test that the cycle is under way, release lets
  // it end. Release is never set back, so the last cycle of this test passes through without
  // blocking.
  bool inside = false, release = false;
  int runs = 0;
  FakeScraper holding("holding_scraper", [&](sql::Handle&, metrics::Sink&, int) {
    std::unique_lock lock(mu);
    ++runs;
    inside = true;
    changed.notify_all();
    // Waiting gives up mu, so the test thread can take it to read inside and later to set release.
    changed.wait(lock, [&] { return release; });
    return MaybeError{};
  });
  const auto collector = NewCollector({&holding}, source());
  VectorSink first;
  std::thread running([&] { collector->Collect(first); });
  {
    std::unique_lock lock(mu);
    // Makes sure that the first cycle has begun before another request is sent; otherwise that
    // request could come first and run a cycle itself.
    ASSERT_TRUE(changed.wait_for(lock, kHung, [&] { return inside; }));
  }

  // Waits for the running cycle no longer than its deadline.
  VectorSink waited;
  const auto start = std::chrono::steady_clock::now();
  // The first cycle is held until release is set further down, so the only way this call can
  // return is through its own 300 ms deadline.
  EXPECT_EQ(
      collector->CollectFor(
          waited, metrics::ScrapeContext{scrapeDeadlineIn(std::chrono::milliseconds(300)), {}}),
      metrics::CollectOutcome::DeadlinePassedWhileWaiting);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHung);
  EXPECT_TRUE(waited.samples.empty());
  EXPECT_EQ(messages(log::Level::Warn),
            (std::vector<std::string>{"scrape deadline of 300ms exceeded while waiting for the "
                                      "previous scrape to finish; this scrape is not run"}));

  // A client that gave up while it waited: checked once the lock is taken.
  log::setLevel(log::Level::Debug);
  VectorSink gone;
  // Without a deadline this request waits as long as it must, and its callback reports the client
  // as gone at every call. The result is the same whether the thread reaches the lock before or
  // after the release.
  std::thread departed([&] {
    EXPECT_EQ(
        collector->CollectFor(gone, metrics::ScrapeContext{std::nullopt, [] { return true; }}),
        metrics::CollectOutcome::ClientGone);
  });
  {
    // Setting the flag under the mutex keeps the change from slipping in between the scraper's
    // test of release and its going to sleep, where the notification would be lost.
    std::lock_guard lock(mu);
    release = true;
    changed.notify_all();
  }
  running.join();
  departed.join();
  log::setLevel(log::Level::Info);
  EXPECT_TRUE(gone.samples.empty());
  // Read without the lock, which is sound because both threads have been joined. The 1 is the held
  // cycle alone.
  EXPECT_EQ(runs, 1);
  // The line is written at debug level, which the capture's usual info level leaves out; hence the
  // change of level around this part.
  bool debugLine = false;
  for (const auto& line : takeLog()) {
    if (line.level == log::Level::Debug &&
        line.message ==
            "the client closed the connection before its scrape began; the scrape is "
            "not run") {
      debugLine = true;
    }
  }
  EXPECT_TRUE(debugLine);

  // The next request is served as ever, counting only the cycles that ran.
  VectorSink next;
  const auto outcome = collector->CollectFor(
      next, metrics::ScrapeContext{scrapeDeadlineIn(kHung), [] { return false; }});
  EXPECT_EQ(outcome, metrics::CollectOutcome::Collected);
  EXPECT_EQ(runs, 2);
  // Four requests were made, but only the held one and this one ran, so the two turned away left
  // no mark on the total.
  EXPECT_EQ(exporterValues(next).scraped, 2);
  EXPECT_EQ(exporterValues(next).up, 1);
}

}  // namespace
}  // namespace tessellon::collector
