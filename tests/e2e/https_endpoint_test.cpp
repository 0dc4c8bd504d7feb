// The real binary serving HTTPS from a web configuration file: the scrape
// over TLS with basic authentication, a wrong password refused inside TLS,
// plain HTTP on the TLS port told in the clear that TLS is expected, and
// a required client certificate.

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include <httplib.h>
#include "support/exporter_process.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/test_certificates.h"

namespace {

using tessellon::http::testing::RawConnection;
using tessellon::http::testing::request;
using tessellon::testing::ExporterOptions;
using tessellon::testing::ExporterProcess;
using tessellon::testing::TempDir;
using tessellon::testing::TestCertificates;
using tessellon::testing::withDataSource;
using tessellon::testing::writeFile;

// bcrypt of "s3cret-pass" at cost 4.
const std::string hash = "$2b$04$xwztBYN7fYOOtM.TQfdqo.k5ZA4Hnebya6Ts/lOLvKqPvEpdmRV7y";

// Each test writes its own web configuration, starts the binary on it and connects with a client
// that verifies the server. The certificates and the directory belong to the fixture, so they
// outlive the exporter held in the test body.
class HttpsEndpointTest : public ::testing::Test {
 protected:
  // The binary with this web configuration, its database unreachable.
  std::unique_ptr<ExporterProcess> start(const std::string& webConfig) {
    const std::string path = dir_.file("web.yml");
    // EXPECT is needed because ASSERT returns without a value and does not compile in a function
    // that returns one. After a failure the caller still gets a non-null exporter and the test
    // goes on.
    EXPECT_TRUE(writeFile(path, webConfig));
    ExporterOptions options =
        withDataSource("postgresql://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2",
                       {"--web.config.file=" + path});
    auto exporter = std::make_unique<ExporterProcess>(options);
    EXPECT_TRUE(exporter->waitUntilListening()) << exporter->startError() << exporter->stderrText();
    return exporter;
  }

  std::string tlsConfig(const std::string& extra = "") const {
    // The extra text lands directly after the key_file line: lines indented by two spaces extend
    // the TLS section, while an unindented key such as basic_auth_users starts a section of its
    // own.
    return "tls_server_config:\n  cert_file: " + certs_.serverCert() +
           "\n  key_file: " + certs_.serverKey() + "\n" + extra;
  }

  std::unique_ptr<httplib::SSLClient> client(int port, const std::string& cert = "",
                                             const std::string& key = "") const {
    auto https = std::make_unique<httplib::SSLClient>("127.0.0.1", port, cert, key);
    // Verification is on, so the server's certificate must chain to the test authority or the
    // request yields no response.
    https->set_ca_cert_path(certs_.caCert());
    https->enable_server_certificate_verification(true);
    https->set_connection_timeout(10);
    https->set_read_timeout(20);
    return https;
  }

  TestCertificates certs_;
  TempDir dir_{"tessellon-https"};
};

TEST_F(HttpsEndpointTest, ScrapeOverTlsWithBasicAuth) {
  ASSERT_TRUE(certs_.ok());
  auto exporter = start(tlsConfig() + "basic_auth_users:\n  scraper: " + hash + "\n");
  auto https = client(exporter->port());

  https->set_basic_auth("scraper", "s3cret-pass");
  auto scraped = https->Get("/metrics");
  ASSERT_TRUE(scraped) << httplib::to_string(scraped.error()) << exporter->stderrText();
  EXPECT_EQ(scraped->status, 200);
  EXPECT_NE(scraped->body.find("\ngreenplum_up 0\n"), std::string::npos) << scraped->body;

  https->set_basic_auth("scraper", "wrong-pass");
  auto refused = https->Get("/metrics");
  // A response must exist: the TLS session is accepted and only the credentials are refused, with
  // a 401.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(refused->get_header_value("WWW-Authenticate").rfind("Basic", 0), 0u);

  RawConnection plain(exporter->port());
  ASSERT_TRUE(plain.send(request("GET", "/metrics")));
  auto answer = plain.readUntilClosed();
  ASSERT_TRUE(answer) << "plain HTTP connection left open";
  EXPECT_EQ(answer->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << *answer;
  // The blank line before the text ends the headers, so the sentence has to be the whole body.
  EXPECT_TRUE(answer->ends_with("\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"))
      << *answer;
}

TEST_F(HttpsEndpointTest, RequiredClientCertificate) {
  ASSERT_TRUE(certs_.ok());
  auto exporter =
      start(tlsConfig("  client_auth_type: RequireAndVerifyClientCert\n"
                      "  client_ca_file: " +
                      certs_.caCert() + "\n"));
  // The check is for no HTTP response at all, not for an error status. Under TLS 1.3 a client can
  // finish its side of the handshake before the server rejects it, so the failure may surface only
  // on reading.
  EXPECT_FALSE(client(exporter->port())->Get("/metrics")) << "no client certificate";
  auto scraped = client(exporter->port(), certs_.clientCert(), certs_.clientKey())->Get("/metrics");
  ASSERT_TRUE(scraped) << httplib::to_string(scraped.error()) << exporter->stderrText();
  EXPECT_EQ(scraped->status, 200);
}

}  // namespace
