// The default binary runs only the scrapers that are on: the six that are off
// serve no family, even though the relations they read exist on the server.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector/bgwriter_state.h"
#include "collector/diskspace.h"
#include "collector/dynamic_memory.h"
#include "collector/queries.h"
#include "collector/system.h"
#include "collector/users.h"
#include "support/test_cluster.h"

extern char** environ;

namespace tessellon::testing {
namespace {

using namespace collector;

const metrics::Desc* const offFamilies[] = {
    &usersNameDesc,
    &usersCountDesc,
    &checkpointsTimedDesc,
    &checkpointsReqDesc,
    &checkpointWriteTimeDesc,
    &checkpointSyncTimeDesc,
    &buffersCheckpointDesc,
    &buffersCleanDesc,
    &maxWrittenCleanDesc,
    &buffersBackendDesc,
    &buffersBackendFsyncDesc,
    &buffersAllocDesc,
    &statsResetDesc,
    &memTotalDesc,
    &memUsedDesc,
    &memActualUsedDesc,
    &memActualFreeDesc,
    &swapTotalDesc,
    &swapUsedDesc,
    &swapPageInDesc,
    &swapPageOutDesc,
    &cpuUserDesc,
    &cpuSysDesc,
    &cpuIdleDesc,
    &cpuAvg1mDesc,
    &cpuAvg5mDesc,
    &cpuAvg15mDesc,
    &diskRoDesc,
    &diskWoDesc,
    &diskRbDesc,
    &diskWbDesc,
    &netRpDesc,
    &netWpDesc,
    &netRbDesc,
    &netWbDesc,
    &totalQueriesDesc,
    &runningQueriesDesc,
    &queuedQueriesDesc,
    &dynamicMemUsedDesc,
    &dynamicMemAvailableDesc,
    &fsTotalDesc,
    &fsUsedDesc,
    &fsAvailableDesc,
};

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The binary with its default flags on a free loopback port, reaching the
// server through GPDB_DATA_SOURCE_URL alone; stopped when this goes out of
// scope.
class Exporter {
 public:
  explicit Exporter(const std::string& dataSource) : port_(freePort()) {
    const char* binary = std::getenv("TESSELLON_BINARY");
    if (binary == nullptr) {
      ADD_FAILURE() << "TESSELLON_BINARY is not set";
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("GPDB_") && !entry.starts_with("SQL_EXPORTER_"))
        env.emplace_back(entry);
    }
    env.push_back("GPDB_DATA_SOURCE_URL=" + dataSource);
    const std::string address = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execle(binary, binary, address.c_str(), static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
  }
  ~Exporter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Waits (bounded) until the server answers a path that runs no cycle, then
  // fetches the metrics path once.
  httplib::Result fetchMetrics() const {
    httplib::Client client("127.0.0.1", port_);
    for (int i = 0; i < 1000 && !client.Get("/ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return client.Get("/metrics");
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// The families of a text response (its TYPE lines) and its sample lines.
struct Response {
  std::set<std::string> families;
  std::vector<std::string> samples;
};

Response parse(const std::string& body) {
  Response out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      out.families.insert(rest.substr(0, rest.find(' ')));
    } else if (!line.empty() && line[0] != '#') {
      out.samples.push_back(line);
    }
  }
  return out;
}

TEST(OffScrapers, DefaultBinaryServesNoneOfTheirFamilies) {
  // What the six would read is there to be read.
  for (const char* relation : {"system_now", "database_now", "memory_info", "diskspace_now",
                               "pg_catalog.pg_user", "pg_catalog.pg_stat_bgwriter"}) {
    EXPECT_NE(superExec(std::string("select count(*) from ") + relation), "0") << relation;
  }

  Exporter exporter(url(Gp::V6));
  const auto response = exporter.fetchMetrics();
  ASSERT_TRUE(response) << "no answer from the binary";
  ASSERT_EQ(response->status, 200);
  const Response got = parse(response->body);

  // The cycle ran against the cluster, with the scrapers that are on.
  EXPECT_TRUE(got.families.contains("greenplum_up"));
  EXPECT_TRUE(got.families.contains("greenplum_node_segment_status"));
  for (const metrics::Desc* desc : offFamilies) {
    EXPECT_FALSE(got.families.contains(desc->fqName())) << desc->fqName();
  }
  // Nor the background writer's error sample beside the cluster state's own.
  std::vector<std::string> state;
  for (const auto& line : got.samples) {
    if (line.starts_with("greenplum_cluster_state{")) state.push_back(line);
  }
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0],
            "greenplum_cluster_state{master=\"mdw\",standby=\"smdw\",version=\"6.20.0\"} 1");
}

}  // namespace
}  // namespace tessellon::testing
