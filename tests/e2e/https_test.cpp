// The real binary over HTTPS from a web configuration file, beside the
// endpoint tests: a client certificate checked only when one is given, and a
// certificate and key replaced on disk while the binary runs.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "support/exporter_process.h"
#include "support/files.h"
#include "support/test_certificates.h"
#include "support/test_cluster.h"

namespace {

using tessellon::testing::ExporterProcess;
using tessellon::testing::Gp;
using tessellon::testing::sharedTestCertificates;
using tessellon::testing::TempDir;
using tessellon::testing::TestCertificates;
using tessellon::testing::url;
using tessellon::testing::withDataSource;
using tessellon::testing::writeFile;

const TestCertificates& certs() {
  return sharedTestCertificates();
}

struct Client {
  explicit Client(std::string ca, std::string cert = "", std::string key = "")
      : caFile(std::move(ca)), certFile(std::move(cert)), keyFile(std::move(key)) {}

  std::string caFile;    // trusted for the server's certificate
  std::string certFile;  // empty: no client certificate
  std::string keyFile;
};

// The status of one HTTPS GET of the metrics; nothing when no TLS session or
// no answer came.
std::optional<int> httpsGet(int port, const Client& client) {
  httplib::SSLClient https("127.0.0.1", port, client.certFile, client.keyFile);
  https.set_ca_cert_path(client.caFile);
  https.enable_server_certificate_verification(true);
  https.set_connection_timeout(10);
  https.set_read_timeout(30);
  auto result = https.Get("/metrics");
  if (!result) return std::nullopt;
  return result->status;
}

class Https : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs().ok()); }

  // Starts the binary with this web configuration, listening.
  std::unique_ptr<ExporterProcess> start(const std::string& config) {
    const std::string path = dir_.file("web.yml");
    EXPECT_TRUE(writeFile(path, config));
    auto exporter = std::make_unique<ExporterProcess>(
        withDataSource(url(Gp::V6), {"--web.config.file=" + path}));
    EXPECT_TRUE(exporter->waitUntilListening()) << exporter->stderrText();
    return exporter;
  }

  std::string tlsSection(const std::string& cert, const std::string& key) const {
    return "tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key + "\n";
  }

  TempDir dir_{"tessellon-https"};
};

TEST_F(Https, ClientCertificateCheckedWhenGiven) {
  auto exporter = start(
      tlsSection(certs().serverCert(), certs().serverKey()) +
      "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: " + certs().caCert() + "\n");
  auto withNone = httpsGet(exporter->port(), Client{certs().caCert()});
  ASSERT_TRUE(withNone);
  EXPECT_EQ(*withNone, 200);
  auto withOwn = httpsGet(exporter->port(),
                          Client{certs().caCert(), certs().clientCert(), certs().clientKey()});
  ASSERT_TRUE(withOwn);
  EXPECT_EQ(*withOwn, 200);
  EXPECT_FALSE(httpsGet(exporter->port(), Client{certs().caCert(), certs().otherClientCert(),
                                                 certs().otherClientKey()}))
      << "a client certificate of another authority";
}

TEST_F(Https, CertificateReplacedOnDiskIsServed) {
  const std::string cert = dir_.file("server.crt");
  const std::string key = dir_.file("server.key");
  std::filesystem::copy_file(certs().serverCert(), cert);
  std::filesystem::copy_file(certs().serverKey(), key);
  auto exporter = start(tlsSection(cert, key));
  auto before = httpsGet(exporter->port(), Client{certs().caCert()});
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 200);

  // The new pair is put in place whole, each file by a rename.
  std::filesystem::copy_file(certs().otherServerKey(), key + ".new");
  std::filesystem::copy_file(certs().otherServerCert(), cert + ".new");
  std::filesystem::rename(key + ".new", key);
  std::filesystem::rename(cert + ".new", cert);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<int> after;
  while (!after && std::chrono::steady_clock::now() < until) {
    after = httpsGet(exporter->port(), Client{certs().otherCaCert()});
    if (!after) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(after) << "the new certificate was never served";
  EXPECT_EQ(*after, 200);
  EXPECT_FALSE(httpsGet(exporter->port(), Client{certs().caCert()})) << "the old one still is";
}

}  // namespace
