// The head of an answer byte for byte, as clients of this server have always
// seen it: the status line, the fields sorted by name, Keep-Alive on a
// connection that goes on and Connection: close on one that ends. Every
// answer, refusals included, carries X-Content-Type-Options and the
// configured headers.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "serving_test.h"
#include "support/http_client.h"

namespace tessellon::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RunningServer;

using ResponseHeadTest = testing::ServingTest;

const std::string nosniff = "X-Content-Type-Options: nosniff\r\n";

// The head of the first answer on a connection sent `bytes`.
std::string firstHead(int port, const std::string& bytes) {
  RawConnection connection(port);
  // A request that ends the connection follows, so the exchange ends.
  connection.send(bytes + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto got = connection.readUntilClosed();
  if (!got) return "";
  return got->substr(0, got->find("\r\n\r\n") + 4);
}

TEST_F(ResponseHeadTest, HeadsAreWrittenAsBefore) {
  const std::string notFound = "Content-Length: 19\r\nContent-Type: text/plain; charset=utf-8\r\n";
  const std::string keepAlive = "Keep-Alive: timeout=2147483, max=2147483647\r\n";
  struct Case {
    std::string request;
    std::string head;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + notFound + keepAlive + nosniff + "\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\n" + notFound + nosniff + "\r\n"},
      {"GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\n" + notFound + nosniff + "\r\n"},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\n" +
                                                 notFound + keepAlive + nosniff + "\r\n"},
      // nosniff added to the redirect and the refusal.
      {"POST //metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\n" + keepAlive +
           "Location: /metrics\r\n" + nosniff + "\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n" + nosniff + "\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(firstHead(port_, c.request), c.head) << c.request;
}

// The configured headers go on every answer the server writes: the
// handler's, the router's, and each refusal of the parser and the server.
TEST(ResponseHeads, ConfiguredHeadersGoOnEveryAnswerRefusalsIncluded) {
  Router router;
  ASSERT_FALSE(router.handle("/metrics", [](const Request&) {
    Response response = plainTextResponse(200, "ok\n");
    response.headers.emplace_back("x-frame-options", "the handler's own");
    return response;
  }));
  ServerOptions options;
  auto configured = std::make_shared<const HeaderFields>(
      HeaderFields{{"Strict-Transport-Security", "max-age=31536000"},
                   {"X-Content-Type-Options", "nosniff"},
                   {"X-Frame-Options", "deny"}});
  options.configuredHeaders = [configured] { return configured; };
  options.requestLimits = {.maxHeaderFields = 5, .maxBodyBytes = 100};
  RunningServer server([&router](const Request& request) { return router.serve(request); },
                       std::move(options));
  const std::string fields =
      "Strict-Transport-Security: max-age=31536000\r\n" + nosniff + "X-Frame-Options: deny\r\n\r\n";
  struct Case {
    std::string request;
    std::string statusLine;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET //metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 301 Moved Permanently"},
      {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"GET /metrics HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"PROPFIND /metrics HTTP/1.1\r\n", "HTTP/1.1 501 Not Implemented"},
      {"GET /metrics HTTP/2.0\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
  };
  for (const Case& c : cases) {
    const std::string head = firstHead(server.port(), c.request);
    EXPECT_TRUE(head.starts_with(c.statusLine + "\r\n")) << c.request << head;
    EXPECT_TRUE(head.ends_with(fields)) << c.request << head;
  }
}

// Keep-Alive never promises a connection longer than the idle timeout that
// closes it.
TEST(ResponseHeads, KeepAliveAnnouncesTheIdleTimeout) {
  struct Case {
    std::chrono::milliseconds idle;
    std::string keepAlive;  // empty: none
  };
  const Case cases[] = {
      {0ms, "Keep-Alive: timeout=2147483, max=2147483647\r\n"},
      {2000ms, "Keep-Alive: timeout=2, max=2147483647\r\n"},
      {2999ms, "Keep-Alive: timeout=2, max=2147483647\r\n"},
      {500ms, ""},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    options.idleTimeout = c.idle;
    RunningServer server([](const Request&) { return plainTextResponse(200, "ok\n"); },
                         std::move(options));
    const std::string head = firstHead(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(head,
              "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n" +
                  c.keepAlive + nosniff + "\r\n")
        << c.idle.count();
  }
}

}  // namespace
}  // namespace tessellon::http
