#include "support/test_certificates.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tessellon::testing {

TestCertificates::TestCertificates() {
  char pattern[] = "/tmp/tessellon-certs-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "cannot make a directory for test certificates";
    return;
  }
  dir_ = pattern;
  write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  write("client.ext", "extendedKeyUsage=clientAuth\n");
  const std::string days = " -days 2";
  ok_ = run("req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -subj "
            "/CN=tessellon-test-ca" +
            days) &&
        run("req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.crt "
            "-subj /CN=tessellon-other-ca" +
            days);
  for (const std::string prefix : {"", "other-"}) {
    const std::string ca = prefix + "ca";
    ok_ = ok_ &&
          run("req -newkey rsa:2048 -nodes -keyout " + prefix + "server.key -out " + prefix +
              "server.csr -subj /CN=127.0.0.1") &&
          run("x509 -req -in " + prefix + "server.csr -CA " + ca + ".crt -CAkey " + ca +
              ".key -CAcreateserial -extfile server.ext -out " + prefix + "server.crt" + days) &&
          run("req -newkey rsa:2048 -nodes -keyout " + prefix + "client.key -out " + prefix +
              "client.csr -subj /CN=tessellon-scraper") &&
          run("x509 -req -in " + prefix + "client.csr -CA " + ca + ".crt -CAkey " + ca +
              ".key -CAcreateserial -extfile client.ext -out " + prefix + "client.crt" + days);
  }
  ok_ = ok_ && run("pkey -in server.key -aes256 -passout pass:secret -out server-encrypted.key");
  if (!ok_) ADD_FAILURE() << "openssl could not make the test certificates in " << dir_;
}

TestCertificates::~TestCertificates() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool TestCertificates::run(const std::string& command) {
  // The directory is ours and its name has no blank or quote.
  const std::string line = "cd " + dir_ + " && openssl " + command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

std::string TestCertificates::write(const std::string& name, const std::string& text) const {
  const std::string file = path(name);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  return file;
}

}  // namespace tessellon::testing
