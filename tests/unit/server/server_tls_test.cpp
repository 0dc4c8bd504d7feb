// The server speaking TLS: handshakes in the event loop (a client stalling its
// handshake blocks nobody), requests and large answers over the encrypted
// stream, client certificates, plain HTTP on the TLS port told in the clear
// that TLS is expected, and certificates rotated on disk.

#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <openssl/ssl.h>
#include "platform/exposition/exposition.h"
#include "platform/server/server.h"
#include "support/fake_gatherer.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"

namespace tessellon::http {
namespace {

using tessellon::testing::LogCapture;
using tessellon::testing::TestCertificates;
using testing::expectedText;
using testing::FakeGatherer;
using testing::RawConnection;
using testing::request;

const std::size_t bigSize = 6 * 1024 * 1024;

const TestCertificates& certs() {
  static TestCertificates made;
  return made;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Puts a file in place at once, as a rotation by rename does.
void replaceFile(const std::string& path, const std::string& text) {
  const std::string fresh = path + ".new";
  std::ofstream(fresh) << text;
  std::filesystem::rename(fresh, path);
}

struct ClientSide {
  std::string caCert;
  std::string certFile;  // empty: no client certificate
  std::string keyFile;
};

// One GET over a fresh TLS connection that checks the server's certificate.
httplib::Result tlsGet(int port, const std::string& path, const ClientSide& client) {
  httplib::SSLClient https("127.0.0.1", port, client.certFile, client.keyFile);
  https.set_ca_cert_path(client.caCert);
  https.enable_server_certificate_verification(true);
  https.set_connection_timeout(10);
  https.set_read_timeout(20);
  return https.Get(path);
}

// The server on a free loopback port with certificate files of its own, which
// a test may replace.
class TlsServer {
 public:
  explicit TlsServer(TlsSettings settings = {}) {
    certFile_ =
        certs().write("live-" + std::to_string(++count_) + ".crt", fileText(certs().serverCert()));
    keyFile_ =
        certs().write("live-" + std::to_string(count_) + ".key", fileText(certs().serverKey()));
    settings.certFile = certFile_;
    settings.keyFile = keyFile_;
    EXPECT_FALSE(router_.handle("/metrics", ExpositionHandler(gatherer_)));
    server_ = std::make_unique<Server>(
        [this](const Request& request) {
          if (request.path == "/big") return plainTextResponse(200, std::string(bigSize, 'x'));
          if (request.path == "/header") return plainTextResponse(200, request.header("X-Probe"));
          return router_.serve(request);
        },
        ServerOptions{settings});
    MaybeError failed = server_->listen("127.0.0.1:0");
    EXPECT_FALSE(failed) << failed->message;
    runner_ = std::thread([this] { runError_ = server_->run(); });
  }
  ~TlsServer() {
    server_->stop();
    runner_.join();
    EXPECT_FALSE(runError_);
  }
  int port() const { return server_->port(); }
  const std::string& certFile() const { return certFile_; }
  const std::string& keyFile() const { return keyFile_; }

 private:
  static inline int count_ = 0;
  std::string certFile_, keyFile_;
  FakeGatherer gatherer_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  MaybeError runError_;
};

ClientSide trustingTheCa() {
  return {certs().caCert(), "", ""};
}

TEST(ServerTlsTest, ServesRequestsAndLargeAnswersOverTls) {
  ASSERT_TRUE(certs().ok());
  TlsServer server;
  httplib::SSLClient https("127.0.0.1", server.port());
  https.set_ca_cert_path(certs().caCert());
  https.enable_server_certificate_verification(true);
  https.set_keep_alive(true);
  for (int n = 1; n <= 3; ++n) {
    auto response = https.Get("/metrics");
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, expectedText(n));
  }
  auto echoed = https.Get("/header", {{"X-Probe", "seen over TLS"}});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "seen over TLS");
  auto big = https.Get("/big");
  ASSERT_TRUE(big) << httplib::to_string(big.error());
  EXPECT_EQ(big->body.size(), bigSize);
  EXPECT_EQ(big->body.find_first_not_of('x'), std::string::npos);
}

// Told in the clear that TLS is expected, then closed; nothing is served.
TEST(ServerTlsTest, PlainHttpIsToldThatTlsIsExpected) {
  ASSERT_TRUE(certs().ok());
  TlsServer server;
  RawConnection plain(server.port());
  ASSERT_TRUE(plain.send(request("GET", "/metrics")));
  auto refused = plain.receive();
  ASSERT_TRUE(refused) << "no plain answer";
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "Client sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(plain.closedByServer()) << "plain HTTP connection left open";

  auto response = tlsGet(server.port(), "/metrics", trustingTheCa());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

// The first flight of a TLS client, as it would send it.
std::string clientHello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(size));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

TEST(ServerTlsTest, StalledHandshakesBlockNobody) {
  ASSERT_TRUE(certs().ok());
  TlsServer server;
  const std::string hello = clientHello();
  ASSERT_GT(hello.size(), 5u);
  std::vector<RawConnection> stalled;
  for (int i = 0; i < 30; ++i) {
    RawConnection& connection = stalled.emplace_back(server.port());
    // Silent, stopped inside the hello, or stopped after it.
    const std::size_t sent = i % 3 == 0 ? 0 : i % 3 == 1 ? hello.size() / 2 : hello.size();
    ASSERT_TRUE(connection.send(hello.substr(0, sent)));
  }
  auto response = tlsGet(server.port(), "/metrics", trustingTheCa());
  ASSERT_TRUE(response) << httplib::to_string(response.error());
  EXPECT_EQ(response->status, 200);
}

TEST(ServerTlsTest, RequiredClientCertificate) {
  ASSERT_TRUE(certs().ok());
  TlsSettings settings;
  settings.clientAuth = ClientAuth::RequireAndVerifyClientCert;
  settings.clientCaFile = certs().caCert();
  TlsServer server(settings);

  EXPECT_FALSE(tlsGet(server.port(), "/metrics", trustingTheCa())) << "no client certificate";
  EXPECT_FALSE(tlsGet(server.port(), "/metrics",
                      {certs().caCert(), certs().otherClientCert(), certs().otherClientKey()}))
      << "a certificate of another authority";
  auto response = tlsGet(server.port(), "/metrics",
                         {certs().caCert(), certs().clientCert(), certs().clientKey()});
  ASSERT_TRUE(response) << httplib::to_string(response.error());
  EXPECT_EQ(response->status, 200);
}

TEST(ServerTlsTest, RotatedCertificatesAreUsedForNewConnections) {
  ASSERT_TRUE(certs().ok());
  LogCapture log;
  TlsServer server;
  const ClientSide otherCa{certs().otherCaCert(), "", ""};
  ASSERT_TRUE(tlsGet(server.port(), "/metrics", trustingTheCa()));
  EXPECT_FALSE(tlsGet(server.port(), "/metrics", otherCa));

  // Key first, then certificate: the pair is mismatched for a moment, which
  // keeps the old pair in use rather than failing connections.
  replaceFile(server.keyFile(), fileText(certs().otherServerKey()));
  ASSERT_TRUE(tlsGet(server.port(), "/metrics", trustingTheCa()));
  replaceFile(server.certFile(), fileText(certs().otherServerCert()));
  auto rotated = tlsGet(server.port(), "/metrics", otherCa);
  ASSERT_TRUE(rotated) << httplib::to_string(rotated.error());
  EXPECT_EQ(rotated->status, 200);
  EXPECT_FALSE(tlsGet(server.port(), "/metrics", trustingTheCa()));

  // A broken certificate leaves the one in use, with one error line.
  const std::size_t errorsBefore = log.messages(log::Level::Error).size();
  replaceFile(server.certFile(), "not a certificate\n");
  for (int i = 0; i < 3; ++i) {
    auto kept = tlsGet(server.port(), "/metrics", otherCa);
    ASSERT_TRUE(kept) << httplib::to_string(kept.error());
    EXPECT_EQ(kept->status, 200);
  }
  auto errors = log.messages(log::Level::Error);
  ASSERT_EQ(errors.size(), errorsBefore + 1);
  EXPECT_NE(errors.back().find(server.certFile()), std::string::npos) << errors.back();
}

TEST(ServerTlsTest, ABadCertificateFailsListen) {
  ASSERT_TRUE(certs().ok());
  TlsSettings settings;
  settings.certFile = certs().serverCert();
  settings.keyFile = certs().otherServerKey();
  Server server([](const Request&) { return Response(); }, ServerOptions{settings});
  MaybeError failed = server.listen("127.0.0.1:0");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->message.find("does not match"), std::string::npos) << failed->message;
}

}  // namespace
}  // namespace tessellon::http
