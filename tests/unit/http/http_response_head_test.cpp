// The head of an answer byte for byte, as clients of this server have always
// seen it: the status line, the fields sorted by name, Keep-Alive on a
// connection that goes on and Connection: close on one that ends.

#include <gtest/gtest.h>

#include <string>

#include "http_serving_test.h"
#include "support/http_client.h"

namespace tessellon::http {
namespace {

using testing::RawConnection;

using ResponseHeadTest = testing::ServingTest;

TEST_F(ResponseHeadTest, HeadsAreWrittenAsBefore) {
  const std::string notFound = "Content-Length: 19\r\nContent-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    std::string request;
    std::string head;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n" + notFound +
                                     "Keep-Alive: timeout=2147483, "
                                     "max=2147483647\r\nX-Content-Type-Options: nosniff\r\n\r\n"},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\n" + notFound +
           "X-Content-Type-Options: nosniff\r\n\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n" + notFound +
                                     "X-Content-Type-Options: nosniff\r\n\r\n"},
      {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\n" + notFound +
                                      "Keep-Alive: timeout=2147483, "
                                      "max=2147483647\r\nX-Content-Type-Options: nosniff\r\n\r\n"},
      {"POST //metrics HTTP/1.1\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\nKeep-Alive: timeout=2147483, "
       "max=2147483647\r\nLocation: /metrics\r\n\r\n"},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    RawConnection connection(port_);
    // A request that ends the connection follows, so the exchange ends.
    connection.send(c.request + "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    auto got = connection.readUntilClosed();
    ASSERT_TRUE(got) << c.request;
    EXPECT_EQ(got->substr(0, c.head.size()), c.head) << c.request;
  }
}

}  // namespace
}  // namespace tessellon::http
