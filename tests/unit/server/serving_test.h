#pragma once

// A server on a free loopback port serving the fake gatherer on /metrics,
// running on a thread of its own for the length of one test. A test that
// answers more than the router does overrides serve(). A test that needs
// server options of its own runs a RunningServer.

#include <gtest/gtest.h>

#include <thread>

#include "platform/exposition/exposition.h"
#include "platform/server/server.h"
#include "support/fake_gatherer.h"

namespace tessellon::http::testing {

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(router_.handle("/metrics", ExpositionHandler(gatherer_)));
    MaybeError failed = server_.listen("127.0.0.1:0");
    ASSERT_FALSE(failed) << failed->message;
    port_ = server_.port();
    runner_ = std::thread([this] { runError_ = server_.run(); });
  }
  void TearDown() override {
    server_.stop();
    if (runner_.joinable()) runner_.join();
    EXPECT_FALSE(runError_) << runError_->message;
  }

  virtual Response serve(const Request& request) { return router_.serve(request); }

  FakeGatherer gatherer_;
  Router router_;
  Server server_{[this](const Request& request) { return serve(request); }};
  int port_ = 0;
  std::thread runner_;
  MaybeError runError_;
};

// A server over a handler with options, on a free loopback port, running on
// a thread of its own until destroyed.
class RunningServer {
 public:
  RunningServer(Handler handler, ServerOptions options)
      : server_(std::move(handler), std::move(options)) {
    MaybeError failed = server_.listen("127.0.0.1:0");
    EXPECT_FALSE(failed) << failed->message;
    runner_ = std::thread([this] { runError_ = server_.run(); });
  }
  ~RunningServer() {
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

}  // namespace tessellon::http::testing
