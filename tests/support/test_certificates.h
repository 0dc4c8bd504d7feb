#pragma once

// Certificates made at test time with the openssl command, in a temporary
// directory removed at the end: a CA, a server certificate for 127.0.0.1 and
// localhost signed by it, a client certificate signed by it, and a second,
// unrelated CA with its own server certificate and key (a key that matches
// none of the first set, a client certificate from the wrong authority), and
// a server certificate whose chain goes through an intermediate authority.

#include <string>
#include <vector>

#include "support/files.h"

namespace tessellon::testing {

class TestCertificates {
 public:
  TestCertificates();  // fails the current test (ADD_FAILURE) when openssl does
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_.path(); }
  std::string path(const std::string& name) const { return dir_.file(name); }

  std::string caCert() const { return path("ca.crt"); }
  std::string serverCert() const { return path("server.crt"); }
  std::string serverKey() const { return path("server.key"); }
  std::string clientCert() const { return path("client.crt"); }
  std::string clientKey() const { return path("client.key"); }
  // Signed by the other CA.
  std::string otherCaCert() const { return path("other-ca.crt"); }
  std::string otherServerCert() const { return path("other-server.crt"); }
  std::string otherServerKey() const { return path("other-server.key"); }
  std::string otherClientCert() const { return path("other-client.crt"); }
  std::string otherClientKey() const { return path("other-client.key"); }
  // For 127.0.0.1 from an intermediate authority under the CA: the file holds
  // the certificate and then the intermediate's.
  std::string chainedServerCert() const { return path("chained-server.crt"); }
  std::string chainedServerKey() const { return path("chained-leaf.key"); }
  // The server key encrypted with a passphrase.
  std::string encryptedServerKey() const { return path("server-encrypted.key"); }

  // Writes a file into the directory and returns its path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  // A key and a certificate NAME.crt signed by ISSUER.crt with the extensions file.
  bool issue(const std::string& name, const std::string& subject, const std::string& issuer,
             const std::string& extensions);
  bool openssl(const std::vector<std::string>& args);

  TempDir dir_{"tessellon-certs"};
  bool ok_ = false;
};

// One set per test program, made at its first use.
const TestCertificates& sharedTestCertificates();

}  // namespace tessellon::testing
