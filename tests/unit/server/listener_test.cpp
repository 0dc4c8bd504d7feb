/*
 * Checks the error texts and the bound address that listenTcp returns, and the wording of
 * systemError. Successful cases ask for port 0, so the system picks a free port and the expected
 * address is built from the port in the result.
 */
#include "platform/server/listener.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tessellon::http {
namespace {

TEST(ListenerTest, BadAddressesAreRefusedWithTheReason) {
  struct Case {
    std::string address;
    std::string error;
  };
  // Failing to split host from port quotes the whole address; after the split only the port is
  // quoted. 99999 exceeds 65535 and is invalid, while -1 is reported as an unknown service name.
  const Case cases[] = {
      {"9297", "listen tcp: address 9297: missing port in address"},
      {"", "listen tcp: address : missing port in address"},
      {"::1:9297", "listen tcp: address ::1:9297: too many colons in address"},
      {"[::1:9297", "listen tcp: address [::1:9297: missing ']' in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:", "listen tcp: address : invalid port"},
      {"127.0.0.1:-1", "listen tcp: lookup tcp/-1: unknown port"},
      {"127.0.0.1:http-ish", "listen tcp: lookup tcp/http-ish: unknown port"},
  };
  for (const auto& c : cases) {
    Result<Listener> opened = listenTcp(c.address);
    ASSERT_FALSE(opened.ok()) << c.address;
    EXPECT_EQ(opened.error->message, c.error);
    EXPECT_FALSE(opened.value.socket.valid());
  }
}

TEST(ListenerTest, ReportsTheAddressBound) {
  struct Case {
    std::string address;
    std::string prefix;
  };
  // An empty host stays empty, so port 40000 gives ":40000", while localhost comes back as its
  // numeric address.
  const Case cases[] = {{"127.0.0.1:0", "127.0.0.1:"}, {":0", ":"}, {"localhost:0", "127.0.0.1:"}};
  for (const auto& c : cases) {
    Result<Listener> opened = listenTcp(c.address);
    // The streamed text is evaluated only on failure, when error is set.
    ASSERT_TRUE(opened.ok()) << c.address << ": " << opened.error->message;
    EXPECT_GT(opened.value.port, 0);
    EXPECT_EQ(opened.value.address, c.prefix + std::to_string(opened.value.port));
  }
}

TEST(ListenerTest, IPv6Loopback) {
  Result<Listener> opened = listenTcp("[::1]:0");
  // Without ::1 on the machine, bind fails with EADDRNOTAVAIL; other errors still fail below.
  if (!opened.ok() && opened.error->message.find("cannot assign") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback here: " << opened.error->message;
  }
  ASSERT_TRUE(opened.ok()) << opened.error->message;
  EXPECT_EQ(opened.value.address, "[::1]:" + std::to_string(opened.value.port));
}

TEST(ListenerTest, SystemErrorsInLowerCase) {
  EXPECT_EQ(systemError(EADDRINUSE), "address already in use");
  EXPECT_EQ(systemError(EACCES), "permission denied");
}

}  // namespace
}  // namespace tessellon::http
