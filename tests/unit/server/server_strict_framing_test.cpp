// Requests whose framing a proxy in front could read differently are refused
// and end their connection: nothing sent after them is ever answered as a
// request, and a refusal never waits for more bytes.

#include <gtest/gtest.h>

#include <string>

#include "platform/http/request_parser.h"
#include "serving_test.h"
#include "support/http_client.h"

namespace tessellon::http {
namespace {

using testing::RawConnection;
using testing::request;

using StrictFramingTest = testing::ServingTest;

TEST_F(StrictFramingTest, AmbiguousFramingIsRefusedAndEndsTheConnection) {
  struct Case {
    std::string name;
    std::string bytes;  // a scrape is sent right after them
    int status;
  };
  const std::string post = "POST /metrics HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"differing lengths", post + "Content-Length: 0\r\nContent-Length: 4\r\n\r\n", 400},
      {"signed length", post + "Content-Length: +4\r\n\r\n", 400},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"percent-encoded length", post + "Content-Length: %31%30\r\n\r\n", 400},
      {"length beside chunked",
       post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"blank before the colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
      {"folded coding", post + "Transfer-Encoding: identity\r\n chunked\r\n\r\n0\r\n\r\n", 400},
      {"bare CR", post + "X: a\rb\r\n\r\n", 400},
      {"bad name", post + "X Y: 1\r\n\r\n", 400},
      {"chunked not last", post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 501},
      {"fragment and two queries", "GET /x#?a?b HTTP/1.1\r\n", 400},
      {"header block too large",
       "GET / HTTP/1.1\r\nX: " + std::string(RequestParser::maxHeaderBytes, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    RawConnection connection(port_);
    // A refusal may come (and the connection end) before all is sent.
    connection.send(c.bytes + request("GET", "/metrics"));
    auto got = connection.readUntilClosed();
    ASSERT_TRUE(got) << c.name << ": the connection stayed open";
    EXPECT_EQ(got->substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name;
    EXPECT_EQ(got->find("HTTP/", 1), std::string::npos) << c.name << ": a second answer";
  }
  EXPECT_EQ(gatherer_.gatherings(), 0);
}

// A GET's body is a body: the request hidden in it is never answered.
TEST_F(StrictFramingTest, ARequestInsideABodyIsNotAnswered) {
  const std::string hidden = request("GET", "/metrics");
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send(
      "GET /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(hidden.size()) +
      "\r\n\r\n" + hidden + request("GET", "/again")));
  for (int answer = 0; answer < 2; ++answer) {
    auto response = connection.receive();
    ASSERT_TRUE(response) << answer;
    EXPECT_EQ(response->status, 404) << answer;
  }
  EXPECT_EQ(gatherer_.gatherings(), 0);
}

}  // namespace
}  // namespace tessellon::http
