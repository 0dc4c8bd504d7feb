// The binary under a flood of connections that are idle or stalled in their
// headers: they cost it no thread each, a scrape beside them is answered, and
// threads and descriptors come back down once they close. Out of descriptors,
// it keeps its own share, makes room for new clients, and otherwise waits for
// one to come free instead of spinning on accept.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/server/descriptor_limit.h"
#include "support/eventually.h"
#include "support/exporter_process.h"
#include "support/http_client.h"
#include "support/process_status.h"
#include "support/test_cluster.h"

namespace {

using tessellon::http::testing::fetch;
using tessellon::http::testing::RawConnection;
using tessellon::http::testing::request;
using tessellon::testing::eventually;
using tessellon::testing::ExporterOptions;
using tessellon::testing::ExporterProcess;
using tessellon::testing::Gp;
using tessellon::testing::openDescriptors;
using tessellon::testing::threadCount;
using tessellon::testing::url;
using tessellon::testing::withDataSource;

ExporterOptions unreachableDatabase() {
  return withDataSource("postgresql://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2");
}

double cpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool clientDescriptors(std::size_t count) {
  tessellon::http::raiseDescriptorLimit();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur >= count + 100;
}

TEST(HttpFloodTest, IdleAndStalledConnectionsCostNoThreadEach) {
  constexpr int idleCount = 2000, stalledCount = 200;
  if (!clientDescriptors(idleCount + stalledCount)) GTEST_SKIP() << "descriptor limit too low";
  ExporterProcess exporter(unreachableDatabase());
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.startError() << exporter.stderrText();
  const int port = exporter.port();
  ASSERT_TRUE(fetch(port, "GET", "/metrics"));
  const long restingThreads = threadCount(exporter.pid());
  const long restingDescriptors = openDescriptors(exporter.pid());

  {
    std::vector<RawConnection> clients;
    clients.reserve(idleCount + stalledCount);
    for (int i = 0; i < idleCount; ++i) {
      RawConnection& connection = clients.emplace_back(port);
      ASSERT_TRUE(connection.connected()) << i;
      if (i % 4 == 0) {
        ASSERT_TRUE(connection.send(request("GET", "/")));
        ASSERT_TRUE(connection.receive()) << i;
      }
    }
    for (int i = 0; i < stalledCount; ++i) {
      ASSERT_TRUE(clients.emplace_back(port).send("GET /metrics HTTP/1.1\r\nHost: x\r\nAcc")) << i;
    }
    auto response = fetch(port, "GET", "/metrics");
    ASSERT_TRUE(response) << "the scrape was not answered";
    EXPECT_EQ(response->status, 200);
    EXPECT_NE(response->body.find("\ngreenplum_up 0\n"), std::string::npos);
    // The exporter's whole budget; far below one thread per connection.
    EXPECT_LE(threadCount(exporter.pid()), 64);
    EXPECT_GE(openDescriptors(exporter.pid()), restingDescriptors + idleCount + stalledCount - 1);
  }
  EXPECT_TRUE(eventually([&] {
    return openDescriptors(exporter.pid()) <= restingDescriptors &&
           threadCount(exporter.pid()) <= restingThreads;
  })) << openDescriptors(exporter.pid())
      << " descriptors (" << restingDescriptors << " at rest), " << threadCount(exporter.pid())
      << " threads (" << restingThreads << " at rest)";
}

// A wrapper that gives the binary only a few descriptors, hard limit too.
class FewDescriptors {
 public:
  FewDescriptors() {
    char pattern[] = "/tmp/tessellon-flood-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    const char* binary = std::getenv("TESSELLON_BINARY");
    if (binary == nullptr) return;
    script_ = dir_ + "/few-descriptors";
    std::ofstream(script_) << "#!/bin/sh\nulimit -n 64 || exit 99\nexec '" << binary
                           << "' \"$@\"\n";
    ::chmod(script_.c_str(), 0700);
  }
  ~FewDescriptors() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& script() const { return script_; }

 private:
  std::string dir_;
  std::string script_;
};

// Under a descriptor limit a flood can fill, the cycle keeps the descriptors
// it needs (the database answers, every family is there), a new scraper is
// taken by closing idle and stalled connections, and that is logged once.
TEST(HttpFloodTest, AFloodNeverTakesTheCyclesDescriptorsAndAScraperIsAlwaysTaken) {
  FewDescriptors wrapper;
  ASSERT_FALSE(wrapper.script().empty());
  ExporterOptions options = withDataSource(url(Gp::V6));
  options.binary = wrapper.script();
  ExporterProcess exporter(options);
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.startError() << exporter.stderrText();
  const int port = exporter.port();

  std::vector<RawConnection> clients;
  for (int i = 0; i < 150; ++i) {
    RawConnection& connection = clients.emplace_back(port);
    ASSERT_TRUE(connection.connected()) << i;
    // Every other one is answered once and then idles, kept alive.
    if (i % 2 == 0 && connection.send(request("GET", "/nowhere"))) connection.receive();
  }
  ASSERT_TRUE(clients.back().send("GET /metrics HTTP/1.1\r\nAcc"));
  for (int round = 0; round < 3; ++round) {
    auto response = fetch(port, "GET", "/metrics");
    ASSERT_TRUE(response) << "the scraper was not taken\n" << exporter.stderrText();
    EXPECT_EQ(response->status, 200);
    EXPECT_NE(response->body.find("\ngreenplum_up 1\n"), std::string::npos) << response->body;
    EXPECT_NE(response->body.find("\ngreenplum_node_database_name_mb_size{"), std::string::npos)
        << response->body;
  }
  EXPECT_TRUE(eventually([&] {
    return exporter.stderrText().find("accept: too many open files; closed ") != std::string::npos;
  })) << exporter.stderrText();
}

TEST(HttpFloodTest, OutOfDescriptorsItWaitsInsteadOfSpinning) {
  FewDescriptors wrapper;
  ASSERT_FALSE(wrapper.script().empty());
  ExporterOptions options = unreachableDatabase();
  options.binary = wrapper.script();
  ExporterProcess exporter(options);
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.startError() << exporter.stderrText();
  const int port = exporter.port();

  {
    // More than it can hold: the rest wait in the listen backlog.
    std::vector<RawConnection> clients;
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(clients.emplace_back(port).connected()) << i;
    // The clients' share is full: the rest of the 64 is kept for the exporter.
    ASSERT_TRUE(eventually([&] { return openDescriptors(exporter.pid()) >= 40; }));
    const double before = cpuSeconds(exporter.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double used = cpuSeconds(exporter.pid()) - before;
    // A loop retrying accept at once would burn the whole two seconds.
    EXPECT_LT(used, 0.5) << "CPU seconds used while out of descriptors";
  }
  // Once they close, the backlog drains and a scrape is answered again.
  EXPECT_TRUE(eventually([&] {
    auto response = fetch(port, "GET", "/metrics");
    return response && response->status == 200;
  }));
  EXPECT_EQ(exporter.stderrText().find("accept tcp"), std::string::npos) << exporter.stderrText();
}

}  // namespace
