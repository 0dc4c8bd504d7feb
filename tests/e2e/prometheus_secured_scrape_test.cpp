// A real Prometheus scraping the binary over HTTPS behind the web
// configuration file's basic authentication, with certificates made at test
// time: the job that trusts the test CA and has the right password scrapes
// cleanly; one with a wrong password is refused with 401, and one that does
// not trust the CA gives up at the handshake, so neither stores anything of
// the cluster. The passwords reach Prometheus through password files, as an
// operator would keep them.

#include <gtest/gtest.h>

#include <string>

#include "support/exporter_process.h"
#include "support/files.h"
#include "support/prometheus_server.h"
#include "support/test_certificates.h"
#include "support/test_cluster.h"

namespace tessellon::testing {
namespace {

using Json = nlohmann::json;

// bcrypt of "s3cret-pass" at cost 4.
const std::string hash = "$2b$04$xwztBYN7fYOOtM.TQfdqo.k5ZA4Hnebya6Ts/lOLvKqPvEpdmRV7y";

// The job's target as the targets API shows it once scraped; {} before.
Json target(PrometheusServer& prometheus, const std::string& job) {
  const ApiAnswer answer = prometheus.api("targets");
  for (const auto& t : answer.data.value("activeTargets", Json::array())) {
    if (t["labels"].value("job", "") == job && t.value("health", "") != "unknown") return t;
  }
  return Json::object();
}

TEST(PrometheusSecuredScrape, OverHttpsOnlyTheTrustingJobWithTheRightPasswordScrapes) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  const std::string webConfig =
      certs.write("web.yml", "tls_server_config:\n  cert_file: " + certs.serverCert() +
                                 "\n  key_file: " + certs.serverKey() +
                                 "\nbasic_auth_users:\n  scraper: " + hash + "\n");
  certs.write("right", "s3cret-pass\n");
  certs.write("wrong", "s3cret-pasx\n");

  ExporterProcess exporter(withDataSource(url(Gp::V6), {"--web.config.file=" + webConfig}));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.startError() << exporter.stderrText();
  const std::string address = loopbackAddress(exporter.port());
  const auto job = [&](const char* name, const char* password, bool trustCa) {
    std::vector<std::string> lines{"scheme: https", "basic_auth:", "  username: scraper",
                                   "  password_file: '" + certs.path(password) + "'"};
    if (trustCa) {
      lines.insert(lines.end(), {"tls_config:", "  ca_file: '" + certs.caCert() + "'"});
    }
    return ScrapeJob{name, {address}, lines};
  };
  PrometheusOptions options;
  options.jobs = {job("tessellon", "right", true), job("intruder", "wrong", true),
                  job("untrusting", "right", false)};
  PrometheusServer prometheus(options);
  ASSERT_TRUE(prometheus.waitUntilReady()) << prometheus.startError();

  Json good, wrongPassword, untrusting;
  ASSERT_EQ(eventually([&]() -> std::string {
              good = target(prometheus, "tessellon");
              wrongPassword = target(prometheus, "intruder");
              untrusting = target(prometheus, "untrusting");
              const bool settled = good.value("health", "") == "up" &&
                                   wrongPassword.value("health", "") == "down" &&
                                   untrusting.value("health", "") == "down";
              return settled ? ""
                             : good.dump() + "\n" + wrongPassword.dump() + "\n" + untrusting.dump();
            }),
            "")
      << exporter.stderrText();
  EXPECT_EQ(good.value("lastError", "?"), "");
  EXPECT_NE(wrongPassword.value("lastError", "").find("401"), std::string::npos)
      << wrongPassword.dump();
  EXPECT_NE(untrusting.value("lastError", "").find("x509"), std::string::npos) << untrusting.dump();

  const ApiAnswer up = prometheus.query("greenplum_up");
  ASSERT_TRUE(up.ok) << up.error;
  const auto result = up.data.value("result", Json::array());
  ASSERT_EQ(result.size(), 1u) << up.data.dump();
  EXPECT_EQ(result[0]["metric"].value("job", ""), "tessellon");
  EXPECT_EQ(result[0]["value"][1], "1");
}

}  // namespace
}  // namespace tessellon::testing
