// The files operators install beside the exporter, on a real Prometheus that
// scrapes the binary on the test cluster (the Greenplum 6 shape and the
// Greenplum 7 one, whose activity view lists the server's own processes as
// well) while one session holds a lock and
// another waits for it: every query of the Grafana dashboard evaluates (its
// template variables substituted as Grafana would) and finds data, its
// variables find the exporter, and the alert rules evaluate without error
// and raise exactly the alerts the fixture's segments call for.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/exporter_process.h"
#include "support/files.h"
#include "support/prometheus_server.h"
#include "support/sessions.h"
#include "support/test_cluster.h"

namespace tessellon::testing {
namespace {

using Json = nlohmann::json;

Json dashboard() {
  const auto text = readFile(sourcePath("deploy/grafana/tessellon.json"));
  if (!text) return Json();
  return Json::parse(*text, nullptr, false);
}

// The server, the exporter and Prometheus, shared by the tests of one shape.
struct Scene {
  explicit Scene(Gp gp) : exporter(withDataSource(url(gp))) {
    sessions.observer().exec("create table deploy_locked(); grant all on deploy_locked to \"" +
                             role(gp) + "\"");
    holder = &sessions.open(conninfo(gp));
    holder->exec("begin; lock table deploy_locked in access exclusive mode");
    waiter = &sessions.open(conninfo(gp));
    waiter->send("begin; lock table deploy_locked in access share mode");
    sessions.waitsForLock(*waiter);

    PrometheusOptions options;
    options.jobs = {ScrapeJob{"tessellon", {loopbackAddress(exporter.port())}, {}}};
    options.ruleFiles = {sourcePath("deploy/prometheus/alerts.yml")};
    prometheus = std::make_unique<PrometheusServer>(std::move(options));
  }
  ~Scene() {
    prometheus.reset();
    sessions.closeAll();
    sessions.observer().exec("drop table deploy_locked");
  }

  SessionSet sessions;
  Session* holder = nullptr;
  Session* waiter = nullptr;
  ExporterProcess exporter;
  std::unique_ptr<PrometheusServer> prometheus;
};

template <Gp shape>
struct Shape {
  static constexpr Gp gp = shape;
};

template <class S>
class DeployTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene = new Scene(S::gp);
    ASSERT_TRUE(scene->exporter.waitUntilListening())
        << scene->exporter.startError() << scene->exporter.stderrText();
    ASSERT_TRUE(scene->prometheus->waitUntilReady()) << scene->prometheus->startError();
    // Enough scrapes for the rates over the substituted rate interval.
    ASSERT_EQ(eventually([]() -> std::string {
                const int stored = scrapesStored();
                return stored >= 8 ? "" : "only " + std::to_string(stored) + " scrapes stored";
              }),
              "");
  }
  static void TearDownTestSuite() {
    delete scene;
    scene = nullptr;
  }

  static int scrapesStored() {
    const ApiAnswer answer =
        scene->prometheus->query("count_over_time(greenplum_up{job=\"tessellon\"}[5m])");
    const auto result = answer.data.value("result", Json::array());
    if (!answer.ok || result.size() != 1) return 0;
    return std::stoi(result[0]["value"][1].get<std::string>());
  }

  static PrometheusServer& prometheus() { return *scene->prometheus; }
  static std::string instance() { return loopbackAddress(scene->exporter.port()); }

  static inline Scene* scene = nullptr;
};

using Shapes = ::testing::Types<Shape<Gp::V6>, Shape<Gp::V7>>;

struct ShapeNames {
  template <class S>
  static std::string GetName(int) {
    return S::gp == Gp::V6 ? "Gp6" : "Gp7";
  }
};

TYPED_TEST_SUITE(DeployTest, Shapes, ShapeNames);

// Grafana's template variables as it substitutes them for this Prometheus:
// the dashboard's own, and the built-in intervals and ranges (a rate interval
// that spans several one-second scrapes).
std::map<std::string, std::string> variables(const std::string& instance) {
  return {
      {"datasource", "prometheus"},
      {"job", "tessellon"},
      {"instance", instance},
      {"__rate_interval", "10s"},
      {"__interval", "2s"},
      {"__interval_ms", "2000"},
      {"__range", "1m"},
      {"__range_s", "60"},
      {"__range_ms", "60000"},
  };
}

// The text with every $name, ${name}, ${name:format} and [[name]] replaced;
// a name that is not a known variable goes into `unknown`.
std::string substitute(const std::string& text, const std::map<std::string, std::string>& vars,
                       std::set<std::string>& unknown) {
  static const std::regex reference(
      R"(\$\{([A-Za-z0-9_]+)(?::[^}]*)?\}|\[\[([A-Za-z0-9_]+)\]\]|\$([A-Za-z0-9_]+))");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), reference), end; it != end; ++it) {
    const auto& match = *it;
    const std::string name = match[1].matched   ? match[1].str()
                             : match[2].matched ? match[2].str()
                                                : match[3].str();
    out.append(last, match[0].first);
    const auto found = vars.find(name);
    if (found == vars.end()) {
      unknown.insert(name);
      out += match[0].str();
    } else {
      out += found->second;
    }
    last = match[0].second;
  }
  out.append(last, text.cend());
  return out;
}

// Every panel, those inside rows included.
void collectPanels(const Json& panels, std::vector<Json>& out) {
  for (const auto& panel : panels) {
    out.push_back(panel);
    if (panel.contains("panels")) collectPanels(panel["panels"], out);
  }
}

TYPED_TEST(DeployTest, EveryDashboardQueryEvaluatesAndFindsData) {
  const Json board = dashboard();
  ASSERT_TRUE(board.is_object()) << "deploy/grafana/tessellon.json is not JSON";
  std::vector<Json> panels;
  collectPanels(board.value("panels", Json::array()), panels);

  const auto vars = variables(TestFixture::instance());
  std::set<int> ids;
  std::vector<std::pair<std::string, std::string>> queries;  // title, query
  for (const auto& panel : panels) {
    const std::string title = panel.value("title", "");
    EXPECT_TRUE(ids.insert(panel.value("id", -1)).second) << "repeated panel id: " << title;
    EXPECT_TRUE(panel.contains("gridPos")) << title;
    if (panel.value("type", "") == "row") continue;
    // Each panel and query follows the data source the viewer picked.
    EXPECT_EQ(panel["datasource"].value("uid", ""), "${datasource}") << title;
    const auto targets = panel.value("targets", Json::array());
    EXPECT_FALSE(targets.empty()) << title << " has no query";
    for (const auto& target : targets) {
      EXPECT_EQ(target["datasource"].value("uid", ""), "${datasource}") << title;
      std::set<std::string> unknown;
      const std::string expr = substitute(target.value("expr", ""), vars, unknown);
      EXPECT_TRUE(unknown.empty()) << title << ": unknown variable " << *unknown.begin();
      const ApiAnswer answer = TestFixture::prometheus().query(expr);
      ASSERT_TRUE(answer.ok) << title << ": Prometheus refused " << expr << ": " << answer.error;
      queries.emplace_back(title, expr);
    }
  }
  // Data for each, waited for: a scrape its deadline cut short leaves the
  // families it did not reach stale until the next one.
  const std::string empty = eventually([&]() -> std::string {
    std::string out;
    for (const auto& [title, expr] : queries) {
      const ApiAnswer answer = TestFixture::prometheus().query(expr);
      if (!answer.ok || answer.data.value("result", Json::array()).empty()) {
        out += title + ": no data for " + expr + "\n";
      }
    }
    return out;
  });
  EXPECT_EQ(empty, "");
  EXPECT_GE(queries.size(), 12u);
}

TYPED_TEST(DeployTest, DashboardVariablesFindTheExporter) {
  const Json board = dashboard();
  ASSERT_TRUE(board.is_object()) << "deploy/grafana/tessellon.json is not JSON";
  const auto list = board["templating"].value("list", Json::array());
  std::map<std::string, Json> byName;
  for (const auto& v : list) byName[v.value("name", "")] = v;

  ASSERT_TRUE(byName.contains("datasource"));
  EXPECT_EQ(byName["datasource"].value("type", ""), "datasource");
  EXPECT_EQ(byName["datasource"].value("query", ""), "prometheus");

  // label_values(selector, label), answered from the series API as Grafana does.
  const auto vars = variables(TestFixture::instance());
  const std::map<std::string, std::string> want{{"job", "tessellon"},
                                                {"instance", TestFixture::instance()}};
  static const std::regex labelValues(R"(^label_values\((.*),\s*([A-Za-z_][A-Za-z0-9_]*)\)$)");
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(byName.contains(name)) << name;
    const Json& q = byName[name]["query"];
    const std::string text = q.is_object() ? q.value("query", "") : q.get<std::string>();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(text, parts, labelValues)) << name << ": " << text;
    std::set<std::string> unknown;
    const std::string selector = substitute(parts[1].str(), vars, unknown);
    EXPECT_TRUE(unknown.empty()) << name << ": " << text;
    const ApiAnswer series = TestFixture::prometheus().api("series", {{"match[]", selector}});
    ASSERT_TRUE(series.ok) << name << ": " << selector << ": " << series.error;
    std::set<std::string> found;
    for (const auto& s : series.data) found.insert(s.value(parts[2].str(), ""));
    EXPECT_EQ(found, std::set<std::string>{value}) << name << ": " << selector;
  }
}

TYPED_TEST(DeployTest, AlertRulesEvaluateAndRaiseWhatTheFixtureCallsFor) {
  // Every rule has been evaluated on the exporter's data, without error.
  const std::string trouble = eventually([]() -> std::string {
    const ApiAnswer rules = TestFixture::prometheus().api("rules");
    if (!rules.ok) return rules.error;
    std::string trouble;
    int count = 0;
    for (const auto& group : rules.data.value("groups", Json::array())) {
      for (const auto& rule : group.value("rules", Json::array())) {
        ++count;
        if (rule.value("lastEvaluation", "").starts_with("0001-") ||
            rule.value("health", "") != "ok") {
          trouble += rule.value("name", "") + ": " + rule.dump() + "\n";
        }
      }
    }
    return count == 0 ? "no rules loaded" : trouble;
  });
  EXPECT_EQ(trouble, "");

  // The fixture has segment dbid 5 down, 5 and 9 out of their preferred
  // roles, and 4, 5, 7, 8 and 9 out of sync; the standby streams, the disks
  // are roomy and the lock waits are young. Pending or firing, by "for".
  const std::map<std::string, std::set<std::string>> want{
      {"GreenplumSegmentDown", {"5"}},
      {"GreenplumSegmentNotInPreferredRole", {"5", "9"}},
      {"GreenplumSegmentNotSynchronized", {"4", "5", "7", "8", "9"}},
  };
  const std::string wrong = eventually([&]() -> std::string {
    const ApiAnswer alerts = TestFixture::prometheus().api("alerts");
    if (!alerts.ok) return alerts.error;
    std::map<std::string, std::set<std::string>> active;
    for (const auto& alert : alerts.data.value("alerts", Json::array())) {
      const Json& labels = alert["labels"];
      if (labels.value("instance", "") != TestFixture::instance()) return "alert of another target";
      active[labels.value("alertname", "")].insert(labels.value("dbid", ""));
    }
    return active == want ? "" : alerts.data.dump(2);
  });
  EXPECT_EQ(wrong, "");
}

// Grafana's unit of each panel must be the one the family's values are in:
// the sizes are divided by 1024*1024 in their queries, so MiB and GiB.
TEST(Dashboard, UnitsFollowTheFamilies) {
  const Json board = dashboard();
  ASSERT_TRUE(board.is_object()) << "deploy/grafana/tessellon.json is not JSON";
  struct Rule {
    std::regex family;
    std::string unit;
  };
  const Rule rules[] = {
      {std::regex("_mb(_|$)"), "mbytes"},
      {std::regex("_gb(_|$)"), "gbytes"},
      {std::regex("_bytes$"), "bytes"},
      {std::regex("_percent_"), "percent"},
  };
  static const std::regex family("greenplum_[a-z_]+");
  std::vector<Json> panels;
  collectPanels(board.value("panels", Json::array()), panels);
  int checked = 0;
  for (const auto& panel : panels) {
    const std::string title = panel.value("title", "");
    const std::string unit = panel.value("fieldConfig", Json::object())
                                 .value("defaults", Json::object())
                                 .value("unit", "");
    for (const auto& target : panel.value("targets", Json::array())) {
      const std::string expr = target.value("expr", "");
      for (std::sregex_iterator it(expr.begin(), expr.end(), family), end; it != end; ++it) {
        for (const Rule& rule : rules) {
          if (!std::regex_search(it->str(), rule.family)) continue;
          EXPECT_EQ(unit, rule.unit) << title << ": " << it->str();
          ++checked;
        }
      }
    }
  }
  EXPECT_GE(checked, 4) << "the size and rate panels were not found";
}

// "Standby sync" shows a word, never a bare count: each state of the standby
// label and the replication count, run through promtool with the panel's own
// query, gives a value that one of the panel's mappings names.
TEST(Dashboard, StandbySyncNamesEveryState) {
  const std::string promtool = toolPath("TESSELLON_PROMTOOL");
  ASSERT_FALSE(promtool.empty()) << "promtool was not found by the build: scripts/install-deps";
  const Json board = dashboard();
  ASSERT_TRUE(board.is_object()) << "deploy/grafana/tessellon.json is not JSON";
  std::vector<Json> panels;
  collectPanels(board.value("panels", Json::array()), panels);
  Json panel;
  for (const auto& p : panels) {
    if (p.value("title", "") == "Standby sync") panel = p;
  }
  ASSERT_TRUE(panel.is_object()) << "no Standby sync panel";
  std::map<std::string, std::string> valueOfText;  // "streaming" -> "1"
  for (const auto& mapping : panel["fieldConfig"]["defaults"].value("mappings", Json::array())) {
    const Json options = mapping.value("options", Json::object());
    for (const auto& [value, shown] : options.items()) {
      valueOfText[shown.value("text", "")] = value;
    }
  }
  struct Case {
    const char* instance;
    const char* standby;
    int state;  // greenplum_cluster_state: 0 is the probe's error sample
    int sync;
    const char* shown;  // "": no value at all
  };
  const Case cases[] = {
      {"none", "", 1, 0, "no standby"},
      {"streaming", "smdw", 1, 1, "streaming"},
      {"two-streaming", "smdw", 1, 2, "streaming"},
      {"stopped", "smdw", 1, 0, "not streaming"},
      {"unreachable", "", 0, 0, ""},
  };
  std::string series;
  std::string samples;
  for (const Case& c : cases) {
    const std::string labels = std::string("job=\"tessellon\",instance=\"") + c.instance + "\"";
    series += "      - series: 'greenplum_cluster_sync{" + labels + "}'\n        values: '" +
              std::to_string(c.sync) + "'\n";
    series += "      - series: 'greenplum_cluster_state{" + labels + ",version=\"6.20.0\"," +
              "master=\"mdw\",standby=\"" + c.standby + "\"}'\n        values: '" +
              std::to_string(c.state) + "'\n";
    if (!*c.shown) continue;
    ASSERT_TRUE(valueOfText.contains(c.shown)) << "no mapping shows \"" << c.shown << "\"";
    // Labels of the query's result: promtool drops empty ones.
    std::string got = labels;
    if (*c.standby == '\0') got += ",version=\"6.20.0\",master=\"mdw\"";
    samples +=
        "          - labels: '{" + got + "}'\n            value: " + valueOfText[c.shown] + "\n";
  }
  std::set<std::string> unknown;
  auto vars = variables("none|streaming|two-streaming|stopped|unreachable");
  const auto targets = panel.value("targets", Json::array());
  ASSERT_EQ(targets.size(), 1u);
  const std::string expr = substitute(targets[0].value("expr", ""), vars, unknown);
  ASSERT_TRUE(unknown.empty());
  ASSERT_EQ(expr.find('\''), std::string::npos) << expr;
  TempDir dir("dashboard");
  const std::string file = dir.file("standby_test.yml");
  ASSERT_TRUE(writeFile(file, "rule_files: []\ntests:\n  - interval: 1m\n    input_series:\n" +
                                  series + "    promql_expr_test:\n      - expr: '" + expr +
                                  "'\n        eval_time: 0m\n        exp_samples:\n" + samples));
  const CommandResult run = runCommand({promtool, "test", "rules", file});
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

}  // namespace
}  // namespace tessellon::testing
