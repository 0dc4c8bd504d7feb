#include "platform/tls/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "support/test_certificates.h"

namespace tessellon::http {
namespace {

const testing::TestCertificates& certs() {
  return testing::sharedTestCertificates();
}

TlsSettings serverSettings() {
  TlsSettings settings;
  settings.certFile = certs().serverCert();
  settings.keyFile = certs().serverKey();
  return settings;
}

struct ClientSide {
  std::string certFile;  // empty: no client certificate
  std::string keyFile;
  int maxVersion = 0;      // 0: the library's highest
  std::string cipherList;  // TLS 1.2 ciphers; empty: the library's defaults
  std::string groups;
};

ClientSide maxVersion(int version) {
  ClientSide client;
  client.maxVersion = version;
  return client;
}

ClientSide offering(std::string cipherList, std::string groups = "") {
  ClientSide client;
  client.maxVersion = TLS1_2_VERSION;
  client.cipherList = std::move(cipherList);
  client.groups = std::move(groups);
  return client;
}

ClientSide presenting(std::string certFile, std::string keyFile) {
  ClientSide client;
  client.certFile = std::move(certFile);
  client.keyFile = std::move(keyFile);
  return client;
}

struct Handshake {
  bool serverOk = false;
  bool clientOk = false;
  std::string cipher;  // as the client saw it
  int version = 0;
  bool ok() const { return serverOk && clientOk; }
};

// One TLS handshake over a socket pair: the server side with the context
// under test, the client side trusting the test CA.
Handshake handshake(SSL_CTX* server, const ClientSide& client) {
  // A side refused by its peer may still write into the closed pair.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  Handshake result;
  std::thread serverThread([&] {
    SSL* ssl = SSL_new(server);
    SSL_set_fd(ssl, fds[0]);
    result.serverOk = SSL_accept(ssl) == 1;
    if (result.serverOk) {
      // Under TLS 1.3 the server judges the client's certificate after the
      // client has finished; a read shows the outcome on both sides.
      char byte = 0;
      result.serverOk = SSL_read(ssl, &byte, 1) == 1;
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::shutdown(fds[0], SHUT_RDWR);
    ERR_clear_error();
  });
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context, certs().caCert().c_str(), nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (client.maxVersion) SSL_CTX_set_max_proto_version(context, client.maxVersion);
  if (!client.cipherList.empty()) SSL_CTX_set_cipher_list(context, client.cipherList.c_str());
  if (!client.groups.empty()) SSL_CTX_set1_groups_list(context, client.groups.c_str());
  if (!client.certFile.empty()) {
    SSL_CTX_use_certificate_chain_file(context, client.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(context, client.keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fds[1]);
  result.clientOk = SSL_connect(ssl) == 1;
  if (result.clientOk) {
    result.cipher = SSL_get_cipher_name(ssl);
    result.version = SSL_version(ssl);
    result.clientOk = SSL_write(ssl, "x", 1) == 1;
    char byte = 0;
    SSL_read(ssl, &byte, 1);  // waits for the server's verdict
  }
  ::shutdown(fds[1], SHUT_RDWR);
  serverThread.join();
  SSL_free(ssl);
  SSL_CTX_free(context);
  ::close(fds[0]);
  ::close(fds[1]);
  ERR_clear_error();
  return result;
}

TEST(TlsContext, ServesTheCertificateChainWithItsKey) {
  ASSERT_TRUE(certs().ok());
  auto context = makeTlsContext(serverSettings());
  ASSERT_TRUE(context.ok()) << context.error->message;
  const Handshake done = handshake(context.value.get(), {});
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(done.version, TLS1_3_VERSION);
}

TEST(TlsContext, SendsTheIntermediatesOfTheChain) {
  ASSERT_TRUE(certs().ok());
  TlsSettings settings = serverSettings();
  settings.certFile = certs().chainedServerCert();
  settings.keyFile = certs().chainedServerKey();
  auto context = makeTlsContext(settings);
  ASSERT_TRUE(context.ok()) << context.error->message;
  // The client trusts the root alone: only the intermediate sent along lets it
  // verify the server.
  EXPECT_TRUE(handshake(context.value.get(), {}).ok());
}

TEST(TlsContext, VersionLimitsAreKept) {
  ASSERT_TRUE(certs().ok());
  TlsSettings onlyTls13 = serverSettings();
  onlyTls13.minVersion = TlsVersion::Tls13;
  auto context = makeTlsContext(onlyTls13);
  ASSERT_TRUE(context.ok()) << context.error->message;
  EXPECT_FALSE(handshake(context.value.get(), maxVersion(TLS1_2_VERSION)).ok());

  TlsSettings onlyTls12 = serverSettings();
  onlyTls12.maxVersion = TlsVersion::Tls12;
  context = makeTlsContext(onlyTls12);
  ASSERT_TRUE(context.ok()) << context.error->message;
  EXPECT_EQ(handshake(context.value.get(), {}).version, TLS1_2_VERSION);
}

TEST(TlsContext, CipherSuitesAndCurvesLimitTls12) {
  ASSERT_TRUE(certs().ok());
  TlsSettings settings = serverSettings();
  settings.maxVersion = TlsVersion::Tls12;
  settings.cipherSuites = {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256"};
  settings.curvePreferences = {"CurveP384"};
  auto context = makeTlsContext(settings);
  ASSERT_TRUE(context.ok()) << context.error->message;
  EXPECT_EQ(handshake(context.value.get(), {}).cipher, "ECDHE-RSA-AES256-GCM-SHA384");
  EXPECT_FALSE(handshake(context.value.get(), offering("ECDHE-RSA-AES128-GCM-SHA256")).ok());
  EXPECT_FALSE(handshake(context.value.get(), offering("", "X25519:P-256")).ok());
  EXPECT_TRUE(handshake(context.value.get(), offering("", "P-384")).ok());
}

TEST(TlsContext, DefaultTls12SuitesHaveForwardSecrecyAndAead) {
  ASSERT_TRUE(certs().ok());
  auto byDefault = makeTlsContext(serverSettings());
  ASSERT_TRUE(byDefault.ok()) << byDefault.error->message;
  TlsSettings configured = serverSettings();
  configured.cipherSuites = {"TLS_RSA_WITH_AES_128_GCM_SHA256",
                             "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"};
  auto chosen = makeTlsContext(configured);
  ASSERT_TRUE(chosen.ok()) << chosen.error->message;

  struct Case {
    const char* offered;  // the client's only TLS 1.2 suite
    bool byDefault;
    bool whenConfigured;
  };
  const Case cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true, false},
      {"ECDHE-RSA-AES256-GCM-SHA384", true, false},
      {"ECDHE-RSA-CHACHA20-POLY1305", true, false},
      {"AES128-GCM-SHA256", false, true},  // RSA key exchange: no forward secrecy
      {"AES256-GCM-SHA384", false, false},
      {"AES128-SHA", false, false},
      {"ECDHE-RSA-AES128-SHA", false, true},  // CBC with a MAC, not AEAD
      {"ECDHE-RSA-AES256-SHA384", false, false},
      {"DHE-RSA-AES128-GCM-SHA256", false, false},  // finite-field DHE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    const Handshake done = handshake(byDefault.value.get(), offering(c.offered));
    EXPECT_EQ(done.ok(), c.byDefault);
    if (done.ok()) {
      EXPECT_EQ(done.cipher, c.offered);
    }
    EXPECT_EQ(handshake(chosen.value.get(), offering(c.offered)).ok(), c.whenConfigured);
  }
  // TLS 1.3 is not limited by the TLS 1.2 list.
  EXPECT_EQ(handshake(byDefault.value.get(), {}).version, TLS1_3_VERSION);
  EXPECT_EQ(handshake(chosen.value.get(), {}).version, TLS1_3_VERSION);
}

TEST(TlsContext, ServerPreferenceDecidesTheSuiteWhenAsked) {
  ASSERT_TRUE(certs().ok());
  const ClientSide client = offering("ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384");
  TlsSettings settings = serverSettings();
  settings.cipherSuites = {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                           "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"};
  auto context = makeTlsContext(settings);
  ASSERT_TRUE(context.ok()) << context.error->message;
  EXPECT_EQ(handshake(context.value.get(), client).cipher, "ECDHE-RSA-AES256-GCM-SHA384");

  settings.preferServerCipherSuites = false;
  context = makeTlsContext(settings);
  ASSERT_TRUE(context.ok()) << context.error->message;
  EXPECT_EQ(handshake(context.value.get(), client).cipher, "ECDHE-RSA-AES128-GCM-SHA256");
}

struct ClientAuthCase {
  const char* name;
  ClientAuth rule;
  bool withCa;
  bool noCertAccepted;
  bool ownCaCertAccepted;
  bool otherCaCertAccepted;
};

TEST(TlsContext, ClientCertificateRules) {
  ASSERT_TRUE(certs().ok());
  const ClientAuthCase cases[] = {
      {"NoClientCert", ClientAuth::NoClientCert, false, true, true, true},
      {"RequestClientCert", ClientAuth::RequestClientCert, false, true, true, true},
      {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert, false, false, true, true},
      {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven, true, true, true, false},
      {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert, true, false, true,
       false},
  };
  const ClientSide none{};
  const ClientSide own = presenting(certs().clientCert(), certs().clientKey());
  const ClientSide other = presenting(certs().otherClientCert(), certs().otherClientKey());
  for (const ClientAuthCase& c : cases) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(std::string(c.name) + (version == TLS1_2_VERSION ? " TLS 1.2" : " TLS 1.3"));
      TlsSettings settings = serverSettings();
      settings.clientAuth = c.rule;
      if (c.withCa) settings.clientCaFile = certs().caCert();
      auto context = makeTlsContext(settings);
      ASSERT_TRUE(context.ok()) << context.error->message;
      ClientSide noCert = none, ownCert = own, otherCert = other;
      noCert.maxVersion = ownCert.maxVersion = otherCert.maxVersion = version;
      EXPECT_EQ(handshake(context.value.get(), noCert).ok(), c.noCertAccepted);
      EXPECT_EQ(handshake(context.value.get(), ownCert).ok(), c.ownCaCertAccepted);
      EXPECT_EQ(handshake(context.value.get(), otherCert).ok(), c.otherCaCertAccepted);
    }
  }
}

TEST(TlsContext, EachContextReadsTheFilesAnew) {
  ASSERT_TRUE(certs().ok());
  const std::string cert = certs().write("rotating.crt", "");
  const std::string key = certs().write("rotating.key", "");
  TlsSettings settings = serverSettings();
  settings.certFile = cert;
  settings.keyFile = key;
  EXPECT_FALSE(makeTlsContext(settings).ok());
  std::filesystem::copy_file(certs().serverCert(), cert,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(certs().serverKey(), key,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(makeTlsContext(settings).ok());
}

struct RefusalCase {
  const char* name;
  void (*change)(TlsSettings&);
  std::string expected;  // a part of the message
};

TEST(TlsContext, RefusesWhatCannotWork) {
  ASSERT_TRUE(certs().ok());
  const std::string garbage = certs().write("garbage.pem", "not a certificate\n");
  static std::string garbagePath;
  garbagePath = garbage;
  const RefusalCase cases[] = {
      {"no cert", [](TlsSettings& s) { s.certFile.clear(); }, "cert_file is missing"},
      {"no key", [](TlsSettings& s) { s.keyFile.clear(); }, "key_file is missing"},
      {"missing cert", [](TlsSettings& s) { s.certFile = certs().path("absent.crt"); },
       "cert_file: open " + certs().path("absent.crt") + ": No such file or directory"},
      {"missing key", [](TlsSettings& s) { s.keyFile = certs().path("absent.key"); },
       "key_file: open " + certs().path("absent.key") + ": No such file or directory"},
      {"cert is a directory", [](TlsSettings& s) { s.certFile = certs().dir(); },
       "cert_file: read " + certs().dir() + ": Is a directory"},
      {"garbage cert", [](TlsSettings& s) { s.certFile = garbagePath; },
       "cert_file \"" + garbage + "\" holds no usable certificate"},
      {"garbage key", [](TlsSettings& s) { s.keyFile = garbagePath; },
       "key_file \"" + garbage + "\" holds no usable unencrypted private key"},
      {"encrypted key", [](TlsSettings& s) { s.keyFile = certs().encryptedServerKey(); },
       "holds no usable unencrypted private key"},
      {"key of another certificate", [](TlsSettings& s) { s.keyFile = certs().otherServerKey(); },
       "key_file \"" + certs().otherServerKey() + "\" does not match the certificate of " +
           "cert_file \"" + certs().serverCert() + "\""},
      {"min above max",
       [](TlsSettings& s) {
         s.minVersion = TlsVersion::Tls13;
         s.maxVersion = TlsVersion::Tls12;
       },
       "min_version is above max_version"},
      {"unknown suite",
       [](TlsSettings& s) {
         s.cipherSuites = {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "RC4"};
       },
       "unknown cipher suite \"RC4\""},
      {"OpenSSL spelling of a suite",
       [](TlsSettings& s) { s.cipherSuites = {"ECDHE-RSA-AES128-GCM-SHA256"}; },
       "unknown cipher suite \"ECDHE-RSA-AES128-GCM-SHA256\""},
      {"only TLS 1.3 suites while TLS 1.2 is allowed",
       [](TlsSettings& s) { s.cipherSuites = {"TLS_AES_128_GCM_SHA256"}; },
       "cipher_suites names no TLS 1.2 suite"},
      {"unknown curve", [](TlsSettings& s) { s.curvePreferences = {"P-256"}; },
       "unknown curve \"P-256\""},
      {"CA without a client rule", [](TlsSettings& s) { s.clientCaFile = certs().caCert(); },
       "client_ca_file is set but client_auth_type is NoClientCert"},
      {"verification without a CA",
       [](TlsSettings& s) { s.clientAuth = ClientAuth::RequireAndVerifyClientCert; },
       "client_auth_type needs client_ca_file"},
      {"missing CA",
       [](TlsSettings& s) {
         s.clientAuth = ClientAuth::VerifyClientCertIfGiven;
         s.clientCaFile = certs().path("absent-ca.crt");
       },
       "client_ca_file: open " + certs().path("absent-ca.crt") + ": No such file or directory"},
      {"garbage CA",
       [](TlsSettings& s) {
         s.clientAuth = ClientAuth::RequireAndVerifyClientCert;
         s.clientCaFile = garbagePath;
       },
       "client_ca_file \"" + garbage + "\" holds no certificate in PEM form"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSettings settings = serverSettings();
    c.change(settings);
    auto context = makeTlsContext(settings);
    ASSERT_FALSE(context.ok());
    EXPECT_EQ(context.value, nullptr);
    EXPECT_NE(context.error->message.find(c.expected), std::string::npos) << context.error->message;
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL errors left behind";
  }
}

}  // namespace
}  // namespace tessellon::http
