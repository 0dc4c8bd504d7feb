// The real binary with a master that hangs: one that accepts and never
// answers, a statement blocked behind ACCESS EXCLUSIVE, a stopped postmaster.
// With Prometheus's timeout header the answer comes within it and nothing is
// left behind; without it the scrape waits and answers completely, as ever.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/sql.h"
#include "support/command.h"
#include "support/eventually.h"
#include "support/exporter_process.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process_status.h"
#include "support/test_cluster.h"

namespace tessellon::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using http::testing::RawConnection;
using http::testing::RawResponse;

const std::string kTimeout2 = "X-Prometheus-Scrape-Timeout-Seconds: 2";
// Far beyond every timeout sent here: an answer this late means a hang.
constexpr auto kHung = 15s;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Sessions of the exporter (its fixture role) on the shared test server,
// polled until there are none.
bool noExporterSessionWithin(std::chrono::seconds patience) {
  const std::string count =
      "select count(*) from pg_catalog.pg_stat_activity where usename = '" + role(Gp::V6) + "'";
  return eventually([&] { return superExec(count) == "0"; }, patience);
}

bool logged(const ExporterProcess& exporter, const std::string& line) {
  return eventually([&] { return contains(exporter.stderrText(), line); }, 10s);
}

TEST(ScrapeDeadline, MasterThatNeverAnswersIsReportedDownWithinTheTimeout) {
  BoundPort silent(/*listening=*/true);
  ASSERT_TRUE(silent.ok());
  ExporterProcess exporter(withDataSource(
      "postgresql://u@127.0.0.1:" + std::to_string(silent.port()) + "/postgres?sslmode=disable"));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.stderrText();
  const auto start = Clock::now();
  auto reply = exporter.get("/metrics", {kTimeout2});
  ASSERT_TRUE(reply);
  EXPECT_LT(Clock::now() - start, kHung);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(contains(reply->body, "\ngreenplum_up 0\n")) << reply->body;
  EXPECT_TRUE(contains(reply->body, "\nraderezar_irivurov_total_error 1\n")) << reply->body;
  EXPECT_TRUE(
      logged(exporter, "check database connection failed, error:scrape deadline of 1.75s exceeded"))
      << exporter.stderrText();
}

// A superuser session holding ACCESS EXCLUSIVE on the relation that the first
// scraper's first query reads (gp_dist_random reads gp_id), until released.
class GpIdLock {
 public:
  explicit GpIdLock(const std::string& superuser = superConninfo())
      : holder_(sql::Handle::open(superuser)) {
    auto q = holder_->query("begin; lock table public.gp_id in access exclusive mode");
    EXPECT_FALSE(q.error) << q.error->message;
    q.value.close();
  }
  void release() { holder_->close(); }
  ~GpIdLock() { release(); }

 private:
  std::unique_ptr<sql::Handle> holder_;
};

TEST(ScrapeDeadline, StatementBlockedOnALockIsCancelledInTimeAndTheNextScrapeIsWhole) {
  ExporterProcess exporter(withDataSource(url(Gp::V6)));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.stderrText();
  {
    GpIdLock lock;
    const auto start = Clock::now();
    auto cut = exporter.get("/metrics", {kTimeout2});
    ASSERT_TRUE(cut);
    EXPECT_LT(Clock::now() - start, kHung);
    EXPECT_EQ(cut->status, 200);
    EXPECT_TRUE(contains(cut->body, "\ngreenplum_up 1\n")) << cut->body;
    EXPECT_TRUE(
        contains(cut->body, R"(greenplum_cluster_state{master="",standby="",version=""} 0)"))
        << cut->body;
    EXPECT_FALSE(contains(cut->body, "greenplum_node_segment_status")) << "no later scraper runs";
    // Cancelled, not left waiting on the lock; the connection is closed.
    EXPECT_TRUE(noExporterSessionWithin(10s));
    const std::string log = exporter.stderrText();
    EXPECT_TRUE(contains(log,
                         "get metrics for scraper:cluster_state_scraper failed, error:scrape "
                         "deadline of 1.75s exceeded"))
        << log;
    EXPECT_TRUE(
        contains(log, "scrape deadline of 1.75s exceeded, scrapers not run: segment_scraper"))
        << log;

    // Without the header the scrape waits for the lock, however long.
    std::atomic<bool> answered = false;
    std::optional<RawResponse> waited;
    std::thread patient([&] {
      RawConnection connection(exporter.port());
      if (connection.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"))
        waited = connection.receive();
      answered = true;
    });
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(answered) << "a scrape without the header has no time limit";
    lock.release();
    patient.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->status, 200);
    EXPECT_TRUE(contains(waited->body, "greenplum_node_segment_status")) << waited->body;
    EXPECT_FALSE(
        contains(waited->body, R"(greenplum_cluster_state{master="",standby="",version=""})"));
  }
  auto next = exporter.get("/metrics", {kTimeout2});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_TRUE(contains(next->body, "\ngreenplum_up 1\n"));
  EXPECT_TRUE(contains(next->body, "greenplum_cluster_connections_detail") ||
              contains(next->body, "greenplum_node_segment_status"))
      << next->body;
  EXPECT_TRUE(contains(next->body, "\nraderezar_irivurov_total_scraped 3\n")) << next->body;
}

// A server of its own, so stopping its postmaster holds up no other test.
class PrivateCluster {
 public:
  PrivateCluster() : dir_("deadline-cluster") {
    auto started =
        runCommand({sourcePath("scripts/test-cluster"), "start", dir_.file("c")}, "", 120s);
    if (started.exitCode != 0) {
      ADD_FAILURE() << "test-cluster start: " << started.err << started.error;
      return;
    }
    std::ifstream env(dir_.file("c") + "/cluster.env");
    std::string line, dataDir, socketDir, port, superuser;
    while (std::getline(env, line)) {
      if (line.starts_with("V6_URL=")) url_ = line.substr(7);
      if (line.starts_with("DATA_DIR=")) dataDir = line.substr(9);
      if (line.starts_with("SOCKET_DIR=")) socketDir = line.substr(11);
      if (line.starts_with("PORT=")) port = line.substr(5);
      if (line.starts_with("SUPERUSER=")) superuser = line.substr(10);
    }
    superuser_ = "host=" + socketDir + " port=" + port + " user=" + superuser + " dbname=postgres";
    std::ifstream pidFile(dataDir + "/postmaster.pid");
    pidFile >> postmaster_;
  }
  ~PrivateCluster() {
    resume();
    runCommand({sourcePath("scripts/test-cluster"), "stop", dir_.file("c")}, "", 120s);
  }

  bool ok() const { return postmaster_ > 0 && !url_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& superuser() const { return superuser_; }
  void stop() {
    if (::kill(postmaster_, SIGSTOP) == 0) stopped_ = true;
  }
  // On every way out, or the server could never be stopped.
  void resume() {
    if (stopped_) ::kill(postmaster_, SIGCONT);
    stopped_ = false;
  }

 private:
  TempDir dir_;
  std::string url_;
  std::string superuser_;
  pid_t postmaster_ = -1;
  bool stopped_ = false;
};

// Clients that send a scrape and give up after 0.3 s, as Prometheus does
// after its timeout.
void abandonScrapes(int port, int clients, const std::string& extraHeader) {
  std::vector<RawConnection> connections;
  for (int i = 0; i < clients; ++i) {
    connections.emplace_back(port);
    connections.back().send("GET /metrics HTTP/1.1\r\nHost: t\r\n" + extraHeader + "\r\n");
  }
  std::this_thread::sleep_for(300ms);
}

struct Resting {
  long threads, descriptors;
};

bool backToRest(pid_t pid, Resting rest) {
  return eventually(
      [&] { return threadCount(pid) <= rest.threads && openDescriptors(pid) <= rest.descriptors; },
      20s);
}

TEST(ScrapeDeadline, StoppedPostmasterAndClientsThatGiveUp) {
  PrivateCluster cluster;
  ASSERT_TRUE(cluster.ok());
  ExporterProcess exporter(withDataSource(cluster.url()));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.stderrText();
  auto first = exporter.get("/metrics", {kTimeout2});
  ASSERT_TRUE(first);
  ASSERT_TRUE(contains(first->body, "\ngreenplum_up 1\n")) << first->body;
  ASSERT_TRUE(eventually([&] { return threadCount(exporter.pid()) > 0; }, 5s));
  std::this_thread::sleep_for(500ms);
  const Resting rest{threadCount(exporter.pid()), openDescriptors(exporter.pid())};

  // With the header every request ends by its deadline while the master is
  // still stopped: nothing piles up.
  cluster.stop();
  abandonScrapes(exporter.port(), 30, "X-Prometheus-Scrape-Timeout-Seconds: 1\r\n");
  EXPECT_TRUE(backToRest(exporter.pid(), rest))
      << threadCount(exporter.pid()) << " threads, " << openDescriptors(exporter.pid())
      << " descriptors";
  cluster.resume();
  auto live = exporter.get("/metrics", {kTimeout2});
  ASSERT_TRUE(live);
  EXPECT_TRUE(contains(live->body, "\ngreenplum_up 1\n")) << live->body;
  EXPECT_TRUE(contains(live->body, "greenplum_cluster_state{")) << live->body;

  // Without the header the requests wait for the master; once it is back,
  // those whose clients have gone run no cycle.
  const std::string scrapedBefore = "\nraderezar_irivurov_total_scraped ";
  const auto counted = [&](const std::string& body) {
    const auto at = body.find(scrapedBefore);
    return at == std::string::npos ? -1.0 : std::stod(body.substr(at + scrapedBefore.size()));
  };
  const double before = counted(live->body);
  cluster.stop();
  abandonScrapes(exporter.port(), 30, "");
  cluster.resume();
  auto after = exporter.get("/metrics");
  ASSERT_TRUE(after);
  EXPECT_TRUE(contains(after->body, "\ngreenplum_up 1\n")) << after->body;
  // This cycle, and at most the one that was waiting for the master when the
  // clients gave up (a loaded machine may take up even the first request only
  // after its client left); never one per abandoned request.
  EXPECT_GE(counted(after->body), before + 1) << after->body;
  EXPECT_LE(counted(after->body), before + 2) << after->body;
  EXPECT_TRUE(backToRest(exporter.pid(), rest))
      << threadCount(exporter.pid()) << " threads, " << openDescriptors(exporter.pid())
      << " descriptors";

  // A statement blocked on a lock when the postmaster stops: the cancel
  // request it gets at the deadline is never taken, which must not hold the
  // answer.
  GpIdLock lock(cluster.superuser());
  std::atomic<bool> answered = false;
  std::optional<RawResponse> cut;
  std::thread scraping([&] {
    RawConnection connection(exporter.port());
    if (connection.send("GET /metrics HTTP/1.1\r\nHost: t\r\n" + kTimeout2 + "\r\n\r\n")) {
      cut = connection.receive();
    }
    answered = true;
  });
  const std::string lockWaiters =
      "select count(*) from pg_catalog.pg_stat_activity where wait_event_type = 'Lock'";
  EXPECT_TRUE(eventually([&] { return execAs(cluster.superuser(), lockWaiters) != "0"; }, 10s));
  cluster.stop();
  EXPECT_TRUE(eventually([&] { return answered.load(); }, 10s));
  cluster.resume();
  scraping.join();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  EXPECT_TRUE(contains(cut->body, R"(greenplum_cluster_state{master="",standby="",version=""} 0)"))
      << cut->body;
}

// Scrapes without the header pile up behind a cycle stuck on a stopped
// master, more of them than the server has workers: a scrape with the header
// still gets its answer by its deadline, a 404 is answered at once, and once
// the master is back every waiting scrape gets its whole answer.
TEST(ScrapeDeadline, DeadlineKeptWhileManyScrapesWaitForAStoppedMaster) {
  PrivateCluster cluster;
  ASSERT_TRUE(cluster.ok());
  ExporterProcess exporter(withDataSource(cluster.url()));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.stderrText();

  cluster.stop();
  std::vector<RawConnection> waiting;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(
        waiting.emplace_back(exporter.port()).send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"))
        << i;
  }
  std::this_thread::sleep_for(300ms);
  auto other = http::testing::fetch(exporter.port(), "GET", "/nowhere");
  ASSERT_TRUE(other) << "a 404 waited behind the scrapes";
  EXPECT_EQ(other->status, 404);
  const auto start = Clock::now();
  auto timed = http::testing::fetch(exporter.port(), "GET", "/metrics",
                                    {"X-Prometheus-Scrape-Timeout-Seconds: 3"});
  ASSERT_TRUE(timed) << "no answer by the deadline";
  EXPECT_LT(Clock::now() - start, kHung);
  EXPECT_EQ(timed->status, 503);
  EXPECT_TRUE(logged(exporter,
                     "scrape deadline of 2.75s exceeded while waiting for the previous scrape to "
                     "finish; this scrape is not run"))
      << exporter.stderrText();

  cluster.resume();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    auto answered = waiting[i].receive();
    ASSERT_TRUE(answered) << i;
    EXPECT_EQ(answered->status, 200) << i;
    EXPECT_TRUE(contains(answered->body, "\ngreenplum_up 1\n")) << i;
  }
}

}  // namespace
}  // namespace tessellon::testing
