// The opt-in connection timeouts: a request head that takes too long, and a
// kept-alive connection idle too long, end their connection. Without them
// nothing is closed for being slow (the flood tests show that).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/http/server.h"
#include "support/http_client.h"

namespace tessellon::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::request;

class TimedServer {
 public:
  explicit TimedServer(ServerOptions options)
      : server_([](const Request&) { return plainTextResponse(200, "ok\n"); }, std::move(options)) {
    MaybeError failed = server_.listen("127.0.0.1:0");
    EXPECT_FALSE(failed) << failed->message;
    runner_ = std::thread([this] { runError_ = server_.run(); });
  }
  ~TimedServer() {
    server_.stop();
    runner_.join();
    EXPECT_FALSE(runError_);
  }
  int port() const { return server_.port(); }

 private:
  Server server_;
  std::thread runner_;
  MaybeError runError_;
};

TEST(ServerTimeouts, SlowHeadsAndIdleConnectionsAreClosedWhenAskedFor) {
  ServerOptions options;
  options.headerReadTimeout = 200ms;
  options.idleTimeout = 300ms;
  TimedServer server(std::move(options));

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
