/*
 * Drives the openssl command to fill a temporary directory with keys and certificates for TLS
 * tests. The extension files are written first, because issue() passes them to the signing step by
 * name, and each authority is made before the certificates it signs. The steps are chained through
 * ok_, so the first failure skips the later ones and is reported in the current test.
 */
#include "support/test_certificates.h"

#include <gtest/gtest.h>

#include "support/command.h"

namespace tessellon::testing {

TestCertificates::TestCertificates() {
  if (dir().empty()) {
    ADD_FAILURE() << "cannot make a directory for test certificates";
    return;
  }
  write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  write("client.ext", "extendedKeyUsage=clientAuth\n");
  write("intermediate.ext", "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign\n");
  ok_ = true;
  // The empty prefix makes ca, server and client; the second makes other-ca, other-server and
  // other-client with the same subjects for the leaves, so those differ in key and issuer.
  for (const std::string prefix : {"", "other-"}) {
    const std::string ca = prefix + "ca";
    ok_ = ok_ &&
          openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path(ca + ".key"),
                   "-out", path(ca + ".crt"), "-subj", "/CN=tessellon-test-" + ca, "-days", "2"});
    ok_ = ok_ && issue(prefix + "server", "/CN=127.0.0.1", ca, "server.ext");
    ok_ = ok_ && issue(prefix + "client", "/CN=tessellon-scraper", ca, "client.ext");
  }
  // A server certificate from an intermediate authority, the chain in its file.
  ok_ = ok_ && issue("intermediate", "/CN=tessellon-test-intermediate", "ca", "intermediate.ext") &&
        issue("chained-leaf", "/CN=127.0.0.1", "intermediate", "server.ext");
  // The leaf comes first and its issuer after it, the order in which TLS presents a chain.
  if (ok_) {
    write("chained-server.crt", readFile(path("chained-leaf.crt")).value_or("") +
                                    readFile(path("intermediate.crt")).value_or(""));
  }
  ok_ = ok_ && openssl({"pkey", "-in", path("server.key"), "-aes256", "-passout", "pass:secret",
                        "-out", path("server-encrypted.key")});
  if (!ok_) ADD_FAILURE() << "openssl could not make the test certificates in " << dir();
}

// Makes a key and a signing request, then signs the request with the issuer's key. The issuer's
// .crt and .key must already be in the directory under its name; -CAcreateserial makes the
// issuer's serial file when there is none.
bool TestCertificates::issue(const std::string& name, const std::string& subject,
                             const std::string& issuer, const std::string& extensions) {
  return openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", path(name + ".key"), "-out",
                  path(name + ".csr"), "-subj", subject}) &&
         openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(issuer + ".crt"),
                  "-CAkey", path(issuer + ".key"), "-CAcreateserial", "-extfile", path(extensions),
                  "-out", path(name + ".crt"), "-days", "2"});
}

bool TestCertificates::openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult result = runCommand(argv);
  if (result.exitCode != 0) {
    ADD_FAILURE() << "openssl " << args.front() << " failed: " << result.err << result.error;
  }
  return result.exitCode == 0;
}

std::string TestCertificates::write(const std::string& name, const std::string& text) const {
  std::string file = path(name);
  if (!writeFile(file, text)) ADD_FAILURE() << "cannot write " << file;
  return file;
}

// Later calls return the same object, even if making it failed, so callers check ok().
const TestCertificates& sharedTestCertificates() {
  static const TestCertificates made;
  return made;
}

}  // namespace tessellon::testing
