// Connections that are idle, still sending, or slow to read their answer wait
// in the server's event loop: they cost no thread, never keep a request of
// another client from being answered, and give back their descriptors when
// they close. Slowness alone never closes a connection.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/exposition/exposition.h"
#include "platform/server/descriptor_limit.h"
#include "platform/server/server.h"
#include "serving_test.h"
#include "support/eventually.h"
#include "support/fake_gatherer.h"
#include "support/http_client.h"
#include "support/process_status.h"

namespace tessellon::http {
namespace {

using tessellon::testing::eventually;
using testing::FakeGatherer;
using testing::fetch;
using testing::RawConnection;
using testing::request;

// An answer far larger than the socket buffers: a client that does not read
// it leaves most of it unsent.
const std::size_t bigSize = 12 * 1024 * 1024;

bool descriptorsFor(std::size_t connections) {
  raiseDescriptorLimit();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Both ends of every connection live in this process.
  return limit.rlim_cur >= 2 * connections + 100;
}

class ServerFloodTest : public testing::ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    // The first answer shows the server at rest, its workers started.
    ASSERT_TRUE(fetch(port_, "GET", "/metrics"));
  }

  Response serve(const Request& request) override {
    if (request.path == "/big") return plainTextResponse(200, std::string(bigSize, 'x'));
    return router_.serve(request);
  }
};

TEST_F(ServerFloodTest, IdleAndStalledConnectionsHoldNoThreadAndGiveBackTheirDescriptors) {
  constexpr int idleCount = 1500, stalledCount = 150;
  if (!descriptorsFor(idleCount + stalledCount)) GTEST_SKIP() << "descriptor limit too low";
  const pid_t self = ::getpid();
  const long restingThreads = tessellon::testing::threadCount(self);
  // The server may not have closed its end of the set-up's request yet: at
  // most this many are open at rest.
  const long restingDescriptors = tessellon::testing::openDescriptors(self);

  {
    std::vector<RawConnection> clients;
    clients.reserve(idleCount + stalledCount);
    for (int i = 0; i < idleCount; ++i) {
      RawConnection& connection = clients.emplace_back(port_);
      ASSERT_TRUE(connection.connected()) << i;
      // Every third one was answered once and is now kept alive, idle.
      if (i % 3 == 0) {
        ASSERT_TRUE(connection.send(request("GET", "/nowhere")));
        ASSERT_TRUE(connection.receive()) << i;
      }
    }
    for (int i = 0; i < stalledCount; ++i) {
      RawConnection& connection = clients.emplace_back(port_);
      ASSERT_TRUE(connection.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAcc")) << i;
    }

    auto response = fetch(port_, "GET", "/metrics");
    ASSERT_TRUE(response) << "the scrape was not answered";
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(tessellon::testing::threadCount(self), restingThreads);

    // None was closed for idling or stalling: the stalled one finishes now.
    ASSERT_TRUE(clients.back().send("ept: text/plain\r\n\r\n"));
    auto finished = clients.back().receive();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, 200);
    ASSERT_TRUE(clients.front().send(request("GET", "/metrics")));
    auto again = clients.front().receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
  EXPECT_TRUE(eventually([&] {
    return tessellon::testing::openDescriptors(self) <= restingDescriptors;
  })) << tessellon::testing::openDescriptors(self)
      << " descriptors open, " << restingDescriptors << " at rest";
  EXPECT_EQ(tessellon::testing::threadCount(self), restingThreads);
}

// Every client asks for an answer it does not read, more of them than there
// are workers: the answers wait in the loop, and the server answers others.
TEST_F(ServerFloodTest, ClientsSlowToReadHoldNoWorker) {
  std::vector<RawConnection> slowReaders;
  for (int i = 0; i < 9; ++i) {
    RawConnection& connection = slowReaders.emplace_back(port_);
    ASSERT_TRUE(connection.send(request("GET", "/big"))) << i;
  }
  auto response = fetch(port_, "GET", "/metrics");
  ASSERT_TRUE(response) << "the scrape was not answered";
  EXPECT_EQ(response->status, 200);

  // The parked answers are whole when their clients finally read them.
  for (RawConnection* reader : {&slowReaders.front(), &slowReaders.back()}) {
    auto big = reader->receive();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200);
    EXPECT_EQ(big->body, std::string(bigSize, 'x'));
  }
}

// Requests whose body is still coming wait in the loop, not on a worker; once
// the bodies are in, each is answered, and no body is read as a request.
TEST_F(ServerFloodTest, BodiesStillComingHoldNoWorker) {
  // Sized bodies and chunked ones, each cut off where a request line could
  // be mistaken for the start of the next request.
  std::vector<RawConnection> senders;
  for (int i = 0; i < 20; ++i) {
    RawConnection& connection = senders.emplace_back(port_);
    ASSERT_TRUE(connection.send(
        i % 2 == 0
            ? "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 19\r\n\r\nGET /x"
            : "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n13\r\nGET "
              "/x"))
        << i;
  }
  auto response = fetch(port_, "GET", "/metrics");
  ASSERT_TRUE(response) << "the scrape was not answered";
  EXPECT_EQ(response->status, 200);

  for (std::size_t i = 0; i < senders.size(); ++i) {
    RawConnection& connection = senders[i];
    const std::string end = i % 2 == 0 ? "" : "\r\n0\r\n\r\n";
    ASSERT_TRUE(connection.send(" HTTP/1.1\r\n\r\n" + end + request("GET", "/nowhere")));
    auto answered = connection.receive();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    auto next = connection.receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 404);
  }
}

// Bodies too large to hold are dropped by the loop as they come: clients
// stalled in one, anonymous ones too, hold no worker, however many they are.
// Once a body has ended, its request is answered and the next one read.
TEST_F(ServerFloodTest, StalledBodiesTooLargeToHoldHoldNoWorker) {
  const std::string head = "POST /metrics HTTP/1.1\r\nHost: x\r\n";
  const std::string filler(100, 'a');
  struct Stalled {
    std::string start;  // the headers and the body's first bytes
    std::string end;    // the rest of the body
  };
  const std::vector<Stalled> kinds = {
      {head + "Content-Length: 2000000\r\n\r\n" + filler, std::string(2000000 - 100, 'b')},
      {head + "Transfer-Encoding: chunked\r\n\r\n200000\r\n" + filler,
       std::string(0x200000 - 100, 'c') + "\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {head + "Transfer-Encoding: chunked\r\n\r\n" + "80000\r\n" + std::string(0x80000, 'd') +
           "\r\n" + "80000\r\n" + std::string(0x80000, 'd') + "\r\n" + "10\r\n" +
           std::string(0x10, 'd'),
       "\r\n0\r\n\r\n"},
  };
  std::vector<RawConnection> senders;
  for (int i = 0; i < 12; ++i) {
    RawConnection& connection = senders.emplace_back(port_);
    ASSERT_TRUE(connection.send(kinds[i % kinds.size()].start)) << i;
  }
  for (int round = 0; round < 2; ++round) {
    auto response = fetch(port_, "GET", "/metrics");
    ASSERT_TRUE(response) << "the scrape was not answered";
    EXPECT_EQ(response->status, 200);
  }
  for (std::size_t i = 0; i < senders.size(); ++i) {
    RawConnection& connection = senders[i];
    ASSERT_TRUE(connection.send(kinds[i % kinds.size()].end + request("GET", "/nowhere"))) << i;
    auto answered = connection.receive();
    ASSERT_TRUE(answered) << i;
    EXPECT_EQ(answered->status, 200) << i;
    auto next = connection.receive();
    ASSERT_TRUE(next) << i;
    EXPECT_EQ(next->status, 404) << i;
  }
}

// A body in a coding the server cannot frame is refused at once, its
// connection closed, whatever follows it.
TEST_F(ServerFloodTest, ABodyInAnUnknownCodingIsRefusedAndEndsTheConnection) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /metrics HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nsome" +
                              request("GET", "/metrics")));
  auto response = fetch(port_, "GET", "/metrics");
  ASSERT_TRUE(response) << "the scrape was not answered";
  auto refused = connection.receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 501);
  EXPECT_TRUE(connection.readUntilClosed()) << "left open";
}

// A body too large to hold is asked for, and its answer comes after it.
TEST_F(ServerFloodTest, ContinueIsSentForABodyTooLargeToHold) {
  RawConnection connection(port_);
  ASSERT_TRUE(
      connection.send("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\nExpect: "
                      "100-continue\r\n\r\n"));
  auto invited = connection.receive();
  ASSERT_TRUE(invited);
  EXPECT_EQ(invited->status, 100);
  ASSERT_TRUE(connection.send(std::string(2000000, 'f')));
  auto answered = connection.receive();
  ASSERT_TRUE(answered);
  // The library may invite the body once more, seeing the header.
  if (answered->status == 100) answered = connection.receive();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
}

TEST_F(ServerFloodTest, ContinueIsSentOnceBeforeTheBody) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send(
      "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto invited = connection.receive();
  ASSERT_TRUE(invited);
  EXPECT_EQ(invited->status, 100);
  ASSERT_TRUE(connection.send("body"));
  auto answered = connection.receive();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
}

TEST_F(ServerFloodTest, AClientThatStopsSendingStillGetsItsAnswer) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send(request("GET", "/metrics") + request("GET", "/nowhere")));
  ASSERT_EQ(::shutdown(connection.fd(), SHUT_WR), 0);
  auto first = connection.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto second = connection.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404);
  EXPECT_TRUE(connection.closedByServer());
}

TEST_F(ServerFloodTest, AnEndlessHeaderBlockIsRefused) {
  RawConnection connection(port_);
  std::string head = "GET /metrics HTTP/1.1\r\n";
  while (head.size() < 300 * 1024) head += "X-Filler: " + std::string(1000, 'a') + "\r\n";
  ASSERT_TRUE(connection.send(head));
  auto refused = connection.receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  // Closed with request bytes unread, the connection may end in a reset.
  EXPECT_TRUE(connection.readUntilClosed()) << "left open";
}

// A body too large to hold in the loop is read by the worker as it comes; a
// stop does not wait for a client that never finishes it.
TEST(ServerFloodStopTest, StopReleasesAWorkerReadingAStalledBody) {
  FakeGatherer gatherer;
  Router router;
  ASSERT_FALSE(router.handle("/metrics", ExpositionHandler(gatherer)));
  Server server(router);
  ASSERT_FALSE(server.listen("127.0.0.1:0"));
  MaybeError runError;
  std::thread runner([&] { runError = server.run(); });

  RawConnection large(server.port());
  ASSERT_TRUE(large.send("POST /metrics HTTP/1.1\r\nContent-Length: 2000000\r\n\r\nab"));
  auto other = fetch(server.port(), "GET", "/metrics");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);

  server.stop();
  runner.join();
  EXPECT_FALSE(runError);
}

}  // namespace
}  // namespace tessellon::http
