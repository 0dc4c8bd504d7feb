// A real Prometheus scraping the binary behind the web configuration file's
// basic authentication: the job with the right password scrapes cleanly, the
// one with a wrong password is refused with 401 and stores nothing of the
// cluster. The passwords reach Prometheus through password files, as an
// operator would keep them.

#include <gtest/gtest.h>

#include <string>

#include "support/exporter_process.h"
#include "support/files.h"
#include "support/prometheus_server.h"
#include "support/test_cluster.h"

namespace tessellon::testing {
namespace {

using Json = nlohmann::json;

// bcrypt of "s3cret-pass" at cost 4.
const std::string hash = "$2b$04$xwztBYN7fYOOtM.TQfdqo.k5ZA4Hnebya6Ts/lOLvKqPvEpdmRV7y";

// The job's target as the targets API shows it; empty when not there yet.
Json target(PrometheusServer& prometheus, const std::string& job) {
  const ApiAnswer answer = prometheus.api("targets");
  for (const auto& t : answer.data.value("activeTargets", Json::array())) {
    if (t["labels"].value("job", "") == job && t.value("health", "") != "unknown") return t;
  }
  return Json::object();
}

TEST(PrometheusSecuredScrape, RightPasswordScrapesAndAWrongOneIsRefused) {
  TempDir dir("tessellon-secured");
  const std::string webConfig = dir.file("web.yml");
  ASSERT_TRUE(writeFile(webConfig, "basic_auth_users:\n  scraper: " + hash + "\n"));
  ASSERT_TRUE(writeFile(dir.file("right"), "s3cret-pass\n"));
  ASSERT_TRUE(writeFile(dir.file("wrong"), "s3cret-pasx\n"));

  ExporterProcess exporter(withDataSource(url(Gp::V6), {"--web.config.file=" + webConfig}));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.startError() << exporter.stderrText();
  const std::string address = loopbackAddress(exporter.port());
  const auto auth = [&](const std::string& file) {
    return std::vector<std::string>{"basic_auth:", "  username: scraper",
                                    "  password_file: '" + dir.file(file) + "'"};
  };
  PrometheusOptions options;
  options.jobs = {ScrapeJob{"tessellon", {address}, auth("right")},
                  ScrapeJob{"intruder", {address}, auth("wrong")}};
  PrometheusServer prometheus(std::move(options));
  ASSERT_TRUE(prometheus.waitUntilReady()) << prometheus.startError();

  Json good, bad;
  ASSERT_EQ(eventually([&]() -> std::string {
              good = target(prometheus, "tessellon");
              bad = target(prometheus, "intruder");
              const bool settled =
                  good.value("health", "") == "up" && bad.value("health", "") == "down";
              return settled ? "" : good.dump() + "\n" + bad.dump();
            }),
            "");
  EXPECT_EQ(good.value("lastError", "?"), "");
  EXPECT_NE(bad.value("lastError", "").find("401"), std::string::npos) << bad.dump();

  const ApiAnswer up = prometheus.query("greenplum_up");
  ASSERT_TRUE(up.ok) << up.error;
  const auto result = up.data.value("result", Json::array());
  ASSERT_EQ(result.size(), 1u) << up.data.dump();
  EXPECT_EQ(result[0]["metric"].value("job", ""), "tessellon");
  EXPECT_EQ(result[0]["value"][1], "1");
}

}  // namespace
}  // namespace tessellon::testing
