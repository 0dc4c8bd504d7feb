// The real binary scraped by a real Prometheus every second, once in the text
// format Prometheus asks for by default and once with native histograms on,
// when it asks for delimited protocol buffers first; the text format also on
// the Greenplum 7 shape. A proxy between the two
// shows from the exporter's side which format was served. Through the query
// API: the target is up without error, Prometheus stored as many samples as a
// direct GET serves, the series that do not move between cycles carry the
// same values, and the exporter's counters grow by one cycle per scrape.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/exporter_process.h"
#include "support/prometheus_server.h"
#include "support/recording_proxy.h"
#include "support/test_cluster.h"
#include "support/text_exposition.h"

namespace tessellon::testing {
namespace {

using Json = nlohmann::json;

struct Mode {
  const char* name;
  bool nativeHistograms;
  // What Prometheus asks for first, and what the exporter must have served.
  std::string_view acceptStart;
  std::string_view contentType;
  Gp gp = Gp::V6;
};

const Mode textMode{"Text", false, "application/openmetrics-text",
                    "text/plain; version=0.0.4; charset=utf-8"};
const Mode protobufMode{"NativeHistogramsProtobuf", true, "application/vnd.google.protobuf",
                        "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                        "encoding=delimited"};
const Mode textOnGp7Mode{"TextOnGp7", false, textMode.acceptStart, textMode.contentType, Gp::V7};

// Families whose values stay put from one cycle to the next on the fixture.
const char* const stableFamilies =
    "greenplum_up|greenplum_cluster_state|greenplum_cluster_sync|greenplum_cluster_max_connections|"
    "greenplum_node_segment_status|greenplum_node_segment_role|greenplum_node_segment_mode|"
    "greenplum_node_segment_disk_free_gb_size|greenplum_node_database_name_mb_size|"
    "greenplum_node_database_table_total_count|raderezar_irivurov_total_error";

// Series identity (without the target's job and instance) to value, of an
// instant-vector answer.
std::map<std::string, double> vectorValues(const Json& data) {
  std::map<std::string, double> out;
  for (const auto& item : data.value("result", Json::array())) {
    std::map<std::string, std::string> labels;
    std::string name;
    for (const auto& [label, value] : item.at("metric").items()) {
      if (label == "__name__") {
        name = value.get<std::string>();
      } else if (label != "job" && label != "instance") {
        labels[label] = value.get<std::string>();
      }
    }
    out[seriesOf(name, labels)] = std::stod(item.at("value").at(1).get<std::string>());
  }
  return out;
}

// (time, value) pairs of the one series of a range-vector answer.
std::vector<std::pair<double, double>> rangeValues(const Json& data) {
  std::vector<std::pair<double, double>> out;
  const auto result = data.value("result", Json::array());
  if (result.size() != 1) return out;
  for (const auto& point : result[0].at("values")) {
    out.emplace_back(point.at(0).get<double>(), std::stod(point.at(1).get<std::string>()));
  }
  return out;
}

std::string describe(const std::map<std::string, double>& values) {
  std::string out;
  for (const auto& [series, value] : values)
    out += "  " + series + " " + std::to_string(value) + "\n";
  return out;
}

class PrometheusScrapeTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(exporter_.waitUntilListening()) << exporter_.startError() << exporter_.stderrText();
    ASSERT_NE(proxy_.port(), 0) << "the proxy could not listen";
    PrometheusOptions options;
    options.jobs = {ScrapeJob{"tessellon", {loopbackAddress(proxy_.port())}, {}}};
    options.nativeHistograms = GetParam().nativeHistograms;
    prometheus_ = std::make_unique<PrometheusServer>(std::move(options));
    ASSERT_TRUE(prometheus_->waitUntilReady()) << prometheus_->startError() << logText();
  }

  std::string logText() const {
    std::string text;
    if (prometheus_) {
      for (const auto& line : prometheus_->logLines()) text += line + "\n";
    }
    return text;
  }

  // "" once the one target is healthy and its last scrape had no error.
  std::string targetHealthy() {
    const ApiAnswer targets = prometheus_->api("targets");
    if (!targets.ok) return targets.error;
    const auto active = targets.data.value("activeTargets", Json::array());
    if (active.size() != 1) return "targets: " + targets.data.dump();
    if (active[0].value("health", "") != "up" || !active[0].value("lastError", "").empty()) {
      return "target: " + active[0].dump();
    }
    return "";
  }

  // The Unix time of the latest stored scrape, 0 when there is none yet.
  double lastScrapeTime() {
    const ApiAnswer answer = prometheus_->query("timestamp(up{job=\"tessellon\"})");
    if (!answer.ok || answer.data.value("result", Json::array()).size() != 1) return 0;
    return std::stod(answer.data["result"][0]["value"][1].get<std::string>());
  }

  ExporterProcess exporter_{withDataSource(url(GetParam().gp))};
  RecordingProxy proxy_{exporter_.port()};
  std::unique_ptr<PrometheusServer> prometheus_;
};

TEST_P(PrometheusScrapeTest, StoresWhatADirectGetServes) {
  ASSERT_EQ(eventually([&] { return targetHealthy(); }), "") << logText();

  // A direct GET, then the first scrape that began after it: both cycles see
  // the same cluster. Repeated while a sample of a moving count (a connection
  // of the previous cycle still on the server's books) makes them differ.
  const std::string mismatch = eventually([&]() -> std::string {
    const auto direct = exporter_.get("/metrics");
    if (!direct || direct->status != 200) return "no direct answer";
    const auto samples = parseTextExposition(direct->body);
    if (!samples) return "direct answer does not parse:\n" + direct->body;
    const double after = unixNow();
    double scraped = 0;
    std::string late = eventually([&]() -> std::string {
      scraped = lastScrapeTime();
      return scraped > after ? "" : "no scrape after the direct GET";
    });
    if (!late.empty()) return late;

    const ApiAnswer up = prometheus_->query("up{job=\"tessellon\"}", scraped);
    if (!up.ok || vectorValues(up.data) != std::map<std::string, double>{{"up{}", 1}}) {
      return "up: " + up.data.dump() + up.error;
    }
    const ApiAnswer count =
        prometheus_->query("scrape_samples_scraped{job=\"tessellon\"}", scraped);
    if (!count.ok) return count.error;
    const auto stored = vectorValues(count.data);
    if (stored.size() != 1 || stored.begin()->second != static_cast<double>(samples->size())) {
      return "scrape_samples_scraped " + count.data.dump() + " vs " +
             std::to_string(samples->size()) + " samples served directly";
    }

    std::map<std::string, double> want;
    const std::regex stable(stableFamilies);
    for (const auto& s : *samples) {
      if (std::regex_match(s.name, stable)) want[s.series()] = s.value;
    }
    if (want.size() < 40) return "only " + std::to_string(want.size()) + " stable series served";
    const ApiAnswer got = prometheus_->query(
        std::string("{__name__=~\"") + stableFamilies + "\",job=\"tessellon\"}", scraped);
    if (!got.ok) return got.error;
    if (vectorValues(got.data) != want) {
      return "stored:\n" + describe(vectorValues(got.data)) + "served:\n" + describe(want);
    }
    return "";
  });
  EXPECT_EQ(mismatch, "");

  // The fixture's segments and databases were among them.
  const ApiAnswer segments = prometheus_->query("count(greenplum_node_segment_status)");
  ASSERT_TRUE(segments.ok) << segments.error;
  EXPECT_EQ(vectorValues(segments.data), (std::map<std::string, double>{{"{}", 10}}));

  // The exporter answered every scrape in the expected format, compressed.
  const auto requests = proxy_.requests();
  const auto responses = proxy_.responses();
  ASSERT_GE(responses.size(), 2u);
  ASSERT_EQ(requests.size(), responses.size());
  for (std::size_t i = 0; i < responses.size(); ++i) {
    EXPECT_EQ(requests[i].startLine, "GET /metrics HTTP/1.1");
    EXPECT_TRUE(requests[i].field("accept").starts_with(GetParam().acceptStart))
        << requests[i].field("accept");
    EXPECT_EQ(responses[i].startLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(responses[i].field("content-type"), GetParam().contentType);
    EXPECT_EQ(responses[i].field("content-encoding"), "gzip");
  }

  // Nothing about the target in Prometheus's own warnings and errors.
  const std::string target = loopbackAddress(proxy_.port());
  for (const auto& line : prometheus_->logLines()) {
    const bool warning = line.find("level=warn") != std::string::npos ||
                         line.find("level=error") != std::string::npos;
    const bool aboutTarget =
        line.find("scrape") != std::string::npos || line.find(target) != std::string::npos;
    EXPECT_FALSE(warning && aboutTarget) << line;
  }
}

TEST_P(PrometheusScrapeTest, CountersGrowByOneCyclePerScrape) {
  // No direct GET here: every cycle the exporter runs is one of Prometheus's
  // scrapes, so the n-th scrape (failed ones included, as up shows them)
  // stores total_scraped n, and no cycle fails.
  const std::string mismatch = eventually([&]() -> std::string {
    const ApiAnswer up = prometheus_->query("up{job=\"tessellon\"}[10m]");
    const ApiAnswer scraped = prometheus_->query("raderezar_irivurov_total_scraped[10m]");
    const ApiAnswer errors = prometheus_->query("raderezar_irivurov_total_error[10m]");
    if (!up.ok || !scraped.ok || !errors.ok) return up.error + scraped.error + errors.error;
    const auto scrapes = rangeValues(up.data);
    const auto totals = rangeValues(scraped.data);
    const auto failed = rangeValues(errors.data);
    if (totals.size() < 6) return "only " + std::to_string(totals.size()) + " scrapes stored";

    std::map<double, std::size_t> position;
    for (std::size_t i = 0; i < scrapes.size(); ++i) position[scrapes[i].first] = i + 1;
    for (const auto& [at, total] : totals) {
      if (!position.contains(at)) return "a total without its scrape at " + std::to_string(at);
      if (total != static_cast<double>(position[at])) {
        return "scrape " + std::to_string(position[at]) + " stored total_scraped " +
               std::to_string(total) + "\n" + scraped.data.dump() + "\n" + up.data.dump();
      }
    }
    for (const auto& [at, count] : failed) {
      if (count != 0) return "total_error " + std::to_string(count) + " at " + std::to_string(at);
    }
    return "";
  });
  EXPECT_EQ(mismatch, "") << logText();

  // Prometheus's own view of the counters agrees: they only grew.
  const ApiAnswer resets = prometheus_->query("resets(raderezar_irivurov_total_scraped[10m])");
  ASSERT_TRUE(resets.ok) << resets.error;
  EXPECT_EQ(vectorValues(resets.data), (std::map<std::string, double>{{"{}", 0}}));
  const ApiAnswer increase = prometheus_->query("increase(raderezar_irivurov_total_error[10m])");
  ASSERT_TRUE(increase.ok) << increase.error;
  EXPECT_EQ(vectorValues(increase.data), (std::map<std::string, double>{{"{}", 0}}));
}

INSTANTIATE_TEST_SUITE_P(Formats, PrometheusScrapeTest,
                         ::testing::Values(textMode, protobufMode, textOnGp7Mode),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessellon::testing
