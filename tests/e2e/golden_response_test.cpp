// The whole /metrics response of the real binary on each fixture, with the
// values that change from run to run masked, against a file kept in the tree:
// a renamed family, a changed help text, label, type or order shows at once.
// TESSELLON_UPDATE_GOLDEN=1 writes the files anew from the running binary.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "integration/scrapers/sessions.h"
#include "support/test_cluster.h"

extern char** environ;

namespace tessellon::testing {
namespace {

constexpr std::string_view maskText = "<masked>";

// Families whose values (and some labels) differ from run to run: durations,
// uptimes, load times, sizes, and counts that depend on which sessions the
// server has at the moment of the scrape. Every other family is compared
// exactly, values included. Samples that become the same line once masked are
// written once.
struct Volatile {
  std::string_view family;
  std::set<std::string_view> labels;  // label values to mask; the value always is
};
const Volatile volatileFamilies[] = {
    {"raderezar_irivurov_scrape_duration_second", {}},
    {"greenplum_cluster_uptime", {}},
    {"greenplum_cluster_config_last_load_time_seconds", {}},
    {"greenplum_node_database_name_mb_size", {}},
    {"greenplum_server_database_hit_cache_percent_rate", {}},
    {"greenplum_server_database_transition_commit_percent_rate", {}},
    {"greenplum_server_locks_table_detail", {"pid", "query", "state"}},
    {"greenplum_cluster_total_connections", {}},
    {"greenplum_cluster_idle_connections", {}},
    {"greenplum_cluster_active_connections", {}},
    {"greenplum_cluster_running_connections", {}},
    {"greenplum_cluster_waiting_connections", {}},
    {"greenplum_cluster_total_connections_per_user", {}},
    {"greenplum_cluster_idle_connections_per_user", {}},
    {"greenplum_cluster_active_connections_per_user", {}},
    // Per-database connections of the cycle that have just closed may still
    // be on the server's books as a second client address.
    {"greenplum_cluster_total_connections_per_client", {"client"}},
    {"greenplum_cluster_idle_connections_per_client", {"client"}},
    {"greenplum_cluster_active_connections_per_client", {"client"}},
    {"greenplum_cluster_total_client_count", {}},
};

const Volatile* volatileFamily(std::string_view name) {
  for (const auto& v : volatileFamilies) {
    if (v.family == name) return &v;
  }
  return nullptr;
}

// Masks one sample line `name{a="x",...} value` of the text format.
std::string maskSample(std::string_view line) {
  const std::size_t nameEnd = line.find_first_of("{ ");
  if (nameEnd == std::string_view::npos) return std::string(line);
  const std::string_view name = line.substr(0, nameEnd);
  const Volatile* v = volatileFamily(name);
  if (v == nullptr) return std::string(line);

  std::string out(name);
  std::size_t i = nameEnd;
  if (line[i] == '{') {
    out += '{';
    ++i;
    while (i < line.size() && line[i] != '}') {
      const std::size_t eq = line.find('=', i);
      const std::string_view label = line.substr(i, eq - i);
      std::size_t j = eq + 2;  // past ="
      std::string value;
      while (j < line.size() && line[j] != '"') {
        if (line[j] == '\\' && j + 1 < line.size()) value += line[j++];
        value += line[j++];
      }
      out += std::string(label) + "=\"" +
             (v->labels.contains(label) ? std::string(maskText) : value) + "\"";
      i = j + 1;
      if (i < line.size() && line[i] == ',') out += line[i++];
    }
    out += '}';
    ++i;
  }
  return out + " " + std::string(maskText);
}

std::string maskResponse(const std::string& body) {
  std::istringstream in(body);
  std::string out, line;
  std::string previous;
  while (std::getline(in, line)) {
    std::string masked = line.starts_with("#") ? line : maskSample(line);
    if (masked == previous) continue;
    out += masked + '\n';
    previous = std::move(masked);
  }
  return out;
}

int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The binary, started with its default flags but a free loopback port and the
// fixture's connection URL; stopped when this goes out of scope.
class Exporter {
 public:
  Exporter(const std::string& dataSource) : port_(freePort()) {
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

    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execle(binary, binary, address.c_str(), static_cast<char*>(nullptr), envp.data());
      _exit(127);
    }
  }
  ~Exporter() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Waits until the server answers (any path but the metrics path, which
  // would run a cycle), then fetches /metrics once.
  httplib::Result fetchMetrics() {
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

std::string goldenPath(std::string_view name) {
  const char* source = std::getenv("TESSELLON_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/tests/e2e/golden/" + std::string(name);
}

// The first line where the two differ, with a few lines around it.
std::string firstDifference(const std::string& want, const std::string& got) {
  std::vector<std::string> a, b;
  std::string line;
  for (std::istringstream in(want); std::getline(in, line);) a.push_back(line);
  for (std::istringstream in(got); std::getline(in, line);) b.push_back(line);
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  std::ostringstream out;
  out << "first difference at line " << i + 1 << "\n";
  for (std::size_t k = i; k < i + 5; ++k) {
    if (k < a.size()) out << "- " << a[k] << "\n";
    if (k < b.size()) out << "+ " << b[k] << "\n";
  }
  return out.str();
}

struct Fixture {
  Gp gp;
  const char* file;
};

class GoldenResponseTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(GoldenResponseTest, WholeResponseMatchesTheGoldenFile) {
  // No session of an earlier test is left over; the set's observer session
  // stays open throughout and is part of the golden picture.
  SessionSet sessions;
  Exporter exporter(url(GetParam().gp));
  const auto response = exporter.fetchMetrics();
  ASSERT_TRUE(response) << "no answer from the binary";
  ASSERT_EQ(response->status, 200);
  EXPECT_EQ(response->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string got = maskResponse(response->body);

  const std::string path = goldenPath(GetParam().file);
  const char* update = std::getenv("TESSELLON_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path) << got;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path << " (TESSELLON_UPDATE_GOLDEN=1 writes it)";
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(want, got) << firstDifference(want, got);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenResponseTest,
                         ::testing::Values(Fixture{Gp::V6, "v6.txt"}, Fixture{Gp::V5, "v5.txt"}),
                         [](const auto& info) { return info.param.gp == Gp::V6 ? "V6" : "V5"; });

}  // namespace
}  // namespace tessellon::testing
