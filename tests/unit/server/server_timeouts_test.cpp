// The opt-in connection timeouts: a request head or body that takes too
// long, and a kept-alive connection idle too long, end their connection. Without them
// nothing is closed for being slow (the flood tests show that).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "serving_test.h"
#include "support/http_client.h"

namespace tessellon::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::request;
using testing::RunningServer;

TEST(ServerTimeouts, SlowHeadsAndIdleConnectionsAreClosedWhenAskedFor) {
  ServerOptions options;
  options.headerReadTimeout = 200ms;
  options.idleTimeout = 300ms;
  RunningServer server([](const Request&) { return plainTextResponse(200, "ok\n"); },
                       std::move(options));

  RawConnection silent(server.port());
  RawConnection stalled(server.port());
  ASSERT_TRUE(stalled.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  RawConnection idle(server.port());
  ASSERT_TRUE(idle.send(request("GET", "/")));
  ASSERT_TRUE(idle.receive());
  for (RawConnection* connection : {&silent, &stalled, &idle}) {
    EXPECT_TRUE(connection->closedByServer());
  }
}

// A body that never comes is bounded by the head's timeout, or by one of its
// own; a body that does come within it is answered.
TEST(ServerTimeouts, ABodyThatNeverComesEndsItsConnection) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  struct Case {
    std::chrono::milliseconds headTimeout, bodyTimeout;
  };
  for (const Case& c : {Case{200ms, 0ms}, Case{0ms, 200ms}}) {
    ServerOptions options;
    options.headerReadTimeout = c.headTimeout;
    options.bodyReadTimeout = c.bodyTimeout;
    RunningServer server([](const Request&) { return plainTextResponse(200, "ok\n"); },
                         std::move(options));
    RawConnection stalled(server.port());
    ASSERT_TRUE(stalled.send(head + "some"));
    RawConnection prompt(server.port());
    ASSERT_TRUE(prompt.send(head));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(prompt.send(std::string(1000, 'b')));
    auto answered = prompt.receive();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_TRUE(stalled.closedByServer()) << c.headTimeout.count() << " " << c.bodyTimeout.count();
  }
}

}  // namespace
}  // namespace tessellon::http
