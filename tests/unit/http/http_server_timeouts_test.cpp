// The opt-in connection timeouts: a request head that takes too long, and a
// kept-alive connection idle too long, end their connection. Without them
// nothing is closed for being slow (the flood tests show that).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_serving_test.h"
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

}  // namespace
}  // namespace tessellon::http
