// The whole /metrics response of the real binary on each fixture, with the
// values that change from run to run masked, against a file kept in the tree:
// a renamed family, a changed help text, label, type or order shows at once.
// TESSELLON_UPDATE_GOLDEN=1 writes the files anew from the running binary.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/sessions.h"
#include "support/exporter_process.h"
#include "support/test_cluster.h"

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

// The test cluster's superuser is the OS user that runs the tests (its
// sessions show in the per-user families), so its name is written as a
// placeholder, and the lines of a family it appears in are put in a fixed
// order, since the real name sorts anywhere among the others.
constexpr std::string_view superuserText = "<cluster superuser>";

std::string withoutSuperuser(std::string line) {
  const std::string real = "\"" + cluster().superuser + "\"";
  const std::string placeholder = "\"" + std::string(superuserText) + "\"";
  for (std::size_t at = line.find(real); at != std::string::npos;
       at = line.find(real, at + placeholder.size())) {
    line.replace(at, real.size(), placeholder);
  }
  return line;
}

std::string maskResponse(const std::string& body) {
  std::istringstream in(body);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    std::string masked = line.starts_with("#") ? line : maskSample(withoutSuperuser(line));
    if (!lines.empty() && masked == lines.back()) continue;
    lines.push_back(std::move(masked));
  }
  // Sort each run of sample lines that names the superuser's placeholder.
  for (std::size_t begin = 0; begin < lines.size();) {
    std::size_t end = begin;
    bool named = false;
    while (end < lines.size() && !lines[end].starts_with("#")) {
      named = named || lines[end].find(superuserText) != std::string::npos;
      ++end;
    }
    if (named) std::sort(lines.begin() + begin, lines.begin() + end);
    begin = end == begin ? end + 1 : end;
  }
  std::string out;
  for (const auto& l : lines) out += l + '\n';
  return out;
}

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
  ExporterProcess exporter(withDataSource(url(GetParam().gp)));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.startError() << exporter.stderrText();
  const auto response = exporter.get("/metrics");
  ASSERT_TRUE(response) << "no answer from the binary";
  ASSERT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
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
