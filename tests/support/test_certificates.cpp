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
  auto in = [this](const std::string& name) { return path(name); };
  ok_ = true;
  for (const std::string prefix : {"", "other-"}) {
    const std::string ca = prefix + "ca";
    ok_ = ok_ &&
          openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", in(ca + ".key"),
                   "-out", in(ca + ".crt"), "-subj", "/CN=tessellon-test-" + ca, "-days", "2"});
    for (const std::string role : {"server", "client"}) {
      const std::string name = prefix + role;
      ok_ = ok_ &&
            openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", in(name + ".key"), "-out",
                     in(name + ".csr"), "-subj",
                     role == "server" ? "/CN=127.0.0.1" : "/CN=tessellon-scraper"}) &&
            openssl({"x509", "-req", "-in", in(name + ".csr"), "-CA", in(ca + ".crt"), "-CAkey",
                     in(ca + ".key"), "-CAcreateserial", "-extfile", in(role + ".ext"), "-out",
                     in(name + ".crt"), "-days", "2"});
    }
  }
  ok_ = ok_ && openssl({"pkey", "-in", in("server.key"), "-aes256", "-passout", "pass:secret",
                        "-out", in("server-encrypted.key")});
  if (!ok_) ADD_FAILURE() << "openssl could not make the test certificates in " << dir();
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
  const std::string file = path(name);
  if (!writeFile(file, text)) ADD_FAILURE() << "cannot write " << file;
  return file;
}

const TestCertificates& sharedTestCertificates() {
  static const TestCertificates made;
  return made;
}

}  // namespace tessellon::testing
