/*
 * Turns a scraped response into text that is the same on each run and compares it with a stored
 * file. maskResponse takes the body line by line: the superuser's name is replaced first, then
 * volatile values and labels are masked, then neighbouring lines that became equal are merged and
 * the affected runs sorted. expectGolden takes the resulting text and either stores it or reports
 * the first line that differs. GoldenScene has to be alive during the scrape, since its open
 * session provides the lock sample.
 */
#include "support/golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tessellon::testing {
namespace {

constexpr std::string_view maskText = "<masked>";
constexpr std::string_view superuserText = "<cluster superuser>";

// The first matching entry wins. Without namePrefix the whole name must match, so an entry `a`
// leaves `a_sum` alone; with it, `a` covers both.
const VolatileFamily* volatileFamily(const std::vector<VolatileFamily>& volatiles,
                                     std::string_view name) {
  for (const auto& v : volatiles) {
    if (v.namePrefix ? name.starts_with(v.family) : v.family == name) return &v;
  }
  return nullptr;
}

// Masks one sample line `name{a="x",...} value` of the text format.
std::string maskSample(std::string_view line, const std::vector<VolatileFamily>& volatiles) {
  // The name ends at the brace, or at the space when the sample has no labels. A line with neither
  // is passed through.
  const std::size_t nameEnd = line.find_first_of("{ ");
  if (nameEnd == std::string_view::npos) return std::string(line);
  const std::string_view name = line.substr(0, nameEnd);
  const VolatileFamily* v = volatileFamily(volatiles, name);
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
        // A backslash is copied together with the character behind it, so an escaped quote does
        // not end the value, and the escapes reach the output unchanged.
        if (line[j] == '\\' && j + 1 < line.size()) value += line[j++];
        value += line[j++];
      }
      out += std::string(label) + "=\"" +
             (v->labels.contains(label) ? std::string(maskText) : value) + "\"";
      // Steps over the closing quote. The comma is copied only when present, so label order and
      // separators stay as the exporter wrote them.
      i = j + 1;
      if (i < line.size() && line[i] == ',') out += line[i++];
    }
    out += '}';
    ++i;
  }
  // Whatever followed the labels is dropped: `f{pid="7"} 3` with pid listed becomes
  // `f{pid="<masked>"} <masked>`.
  return out + " " + std::string(maskText);
}

// The superuser's name sorts anywhere among the others, so it is written as
// a placeholder.
std::string withoutSuperuser(std::string line) {
  // The quotes are part of the search, so only a whole label value matches: for a superuser `gp`,
  // "gp" is replaced and "gp2" is not.
  const std::string real = "\"" + cluster().superuser + "\"";
  const std::string placeholder = "\"" + std::string(superuserText) + "\"";
  for (std::size_t at = line.find(real); at != std::string::npos;
       at = line.find(real, at + placeholder.size())) {
    line.replace(at, real.size(), placeholder);
  }
  return line;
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

}  // namespace

// An empty label set masks the value alone; listed labels are masked as well. Names are matched
// exactly here, as no entry sets namePrefix.
const std::vector<VolatileFamily>& defaultVolatileFamilies() {
  static const std::vector<VolatileFamily> families{
      {"raderezar_irivurov_scrape_duration_second", {}},
      {"greenplum_cluster_uptime", {}},
      {"greenplum_cluster_config_last_load_time_seconds", {}},
      {"greenplum_node_database_name_mb_size", {}},
      {"greenplum_server_database_hit_cache_percent_rate", {}},
      {"greenplum_server_database_transition_commit_percent_rate", {}},
      // The scene's lock holder: its query and state are known, its pid not.
      {"greenplum_server_locks_table_detail", {"pid"}},
      {"greenplum_cluster_total_connections", {}},
      {"greenplum_cluster_idle_connections", {}},
      {"greenplum_cluster_active_connections", {}},
      {"greenplum_cluster_running_connections", {}},
      {"greenplum_cluster_waiting_connections", {}},
      {"greenplum_cluster_total_connections_per_user", {}},
      {"greenplum_cluster_idle_connections_per_user", {}},
      {"greenplum_cluster_active_connections_per_user", {}},
      // Per-database connections of the cycle that have just closed may
      // still be on the server's books as a second client address.
      {"greenplum_cluster_total_connections_per_client", {"client"}},
      {"greenplum_cluster_idle_connections_per_client", {"client"}},
      {"greenplum_cluster_active_connections_per_client", {"client"}},
      {"greenplum_cluster_total_client_count", {}},
  };
  return families;
}

std::string maskResponse(const std::string& body, const std::vector<VolatileFamily>& volatiles) {
  std::istringstream in(body);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    std::string masked =
        line.starts_with("#") ? line : maskSample(withoutSuperuser(line), volatiles);
    // Samples told apart only by a masked label are now equal: client="a" and client="b" both read
    // client="<masked>", and the second is dropped. Otherwise the number of lines would vary with
    // the server's sessions. Only neighbours are compared.
    if (!lines.empty() && masked == lines.back()) continue;
    lines.push_back(std::move(masked));
  }
  // Sort each run of sample lines that names the superuser's placeholder.
  for (std::size_t begin = 0; begin < lines.size();) {
    // A run reaches up to the next "#" line, so samples never move to another family's header.
    // Sorting comes after the replacement, because the real name's place depends on who runs the
    // tests.
    std::size_t end = begin;
    bool named = false;
    while (end < lines.size() && !lines[end].starts_with("#")) {
      named = named || lines[end].find(superuserText) != std::string::npos;
      ++end;
    }
    if (named) std::sort(lines.begin() + begin, lines.begin() + end);
    // On a "#" line the run is empty and end equals begin, so one line is skipped; without that
    // the loop would not advance.
    begin = end == begin ? end + 1 : end;
  }
  std::string out;
  for (const auto& l : lines) out += l + '\n';
  return out;
}

void expectGolden(std::string_view path, const std::string& got) {
  const char* source = std::getenv("TESSELLON_SOURCE_DIR");
  const std::string file = std::string(source != nullptr ? source : ".") + "/" + std::string(path);
  const char* update = std::getenv("TESSELLON_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(file) << got;
    // The skip, like the assertion below, returns from this function only; statements after the
    // call in the test still run.
    GTEST_SKIP() << "wrote " << file;
  }
  std::ifstream in(file);
  ASSERT_TRUE(in) << "missing " << file << " (TESSELLON_UPDATE_GOLDEN=1 writes it)";
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(want, got) << firstDifference(want, got);
}

// The transaction is begun and not ended here, so the lock lasts as long as the session that
// sessions_ holds.
GoldenScene::GoldenScene(Gp gp) {
  // A share lock: every scraper still reads the table.
  sessions_.open(conninfo(gp)).exec("begin; lock table public.database_now in access share mode");
}

}  // namespace tessellon::testing
