#include "platform/server/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/exposition/exposition.h"
#include "serving_test.h"
#include "support/fake_gatherer.h"
#include "support/http_client.h"

namespace tessellon::http {
namespace {

using testing::expectedText;
using testing::FakeGatherer;
using testing::fetch;
using testing::gunzip;
using testing::RawConnection;
using testing::request;

const std::string protoType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

using ServerTest = testing::ServingTest;

TEST_F(ServerTest, ServesTheTelemetryPath) {
  auto response = fetch(port_, "GET", "/metrics");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->all("content-type"),
            std::vector<std::string>{"text/plain; version=0.0.4; charset=utf-8"});
  EXPECT_EQ(response->body, expectedText(1));
}

TEST_F(ServerTest, UnknownPathsAreNotFound) {
  for (const std::string target : {"/", "/metrics/", "/other", "/metrics/x?y=1"}) {
    // Compression offered: the library must not compress this body itself.
    auto response = fetch(port_, "GET", target, {"Accept-Encoding: gzip"});
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->status, 404) << target;
    EXPECT_EQ(response->body, "404 page not found\n") << target;
    EXPECT_EQ(response->header("content-type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(response->header("content-encoding"), "") << target;
  }
  EXPECT_EQ(gatherer_.gatherings(), 0);
}

TEST_F(ServerTest, NonCanonicalPathsRedirect) {
  struct Case {
    std::string target;
    std::string location;
  };
  const Case cases[] = {
      {"//metrics", "/metrics"},
      {"/a/../metrics?x=1&y=%20", "/metrics?x=1&y=%20"},
      {"/./metrics/", "/metrics/"},
      {"/%2e%2e/metrics", "/metrics"},
  };
  for (const auto& c : cases) {
    auto response = fetch(port_, "GET", c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, 301) << c.target;
    EXPECT_EQ(response->all("location"), std::vector<std::string>{c.location}) << c.target;
  }
  EXPECT_EQ(gatherer_.gatherings(), 0);
}

TEST_F(ServerTest, GzipOnlyOnceAndOnlyWhenListed) {
  struct Case {
    std::string acceptEncoding;
    bool gzipped;
  };
  const Case cases[] = {{"gzip", true}, {"deflate, gzip;q=1.0", true}, {"gzipx", false}};
  int n = 0;
  for (const auto& c : cases) {
    auto response = fetch(port_, "GET", "/metrics", {"Accept-Encoding: " + c.acceptEncoding});
    ++n;
    ASSERT_TRUE(response) << c.acceptEncoding;
    EXPECT_EQ(response->status, 200);
    if (c.gzipped) {
      EXPECT_EQ(response->all("content-encoding"), std::vector<std::string>{"gzip"});
      EXPECT_EQ(gunzip(response->body), expectedText(n)) << c.acceptEncoding;
    } else {
      EXPECT_EQ(response->all("content-encoding"), std::vector<std::string>{});
      EXPECT_EQ(response->body, expectedText(n)) << c.acceptEncoding;
    }
  }
}

TEST_F(ServerTest, ProtobufWhenAskedFor) {
  auto response = fetch(port_, "GET", "/metrics", {"Accept: " + protoType});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->all("content-type"), std::vector<std::string>{protoType});
  EXPECT_EQ(response->body.substr(3, 19), "tessellon_gathering");
}

TEST_F(ServerTest, HeadAndPostAreServedToo) {
  auto head = fetch(port_, "HEAD", "/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(expectedText(1).size()));

  // A request body is read and passed over, and a POST without one is not
  // waited for, so the connection stays usable.
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send(request("POST", "/metrics", {}, "ignored=body") +
                              request("POST", "/metrics") + request("PUT", "/metrics") +
                              request("DELETE", "/metrics")));
  for (int n : {2, 3, 4, 5}) {
    auto response = connection.receive();
    ASSERT_TRUE(response) << n;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, expectedText(n));
  }
}

TEST_F(ServerTest, RangesAreNotServed) {
  auto response = fetch(port_, "GET", "/metrics", {"Range: bytes=0-5"});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("content-range"), "");
  EXPECT_EQ(response->body, expectedText(1));
}

TEST_F(ServerTest, KeepAliveHasNoRequestLimit) {
  RawConnection connection(port_);
  for (int n = 1; n <= 12; ++n) {
    ASSERT_TRUE(connection.send(request("GET", "/metrics")));
    auto response = connection.receive();
    ASSERT_TRUE(response) << "request " << n;
    EXPECT_EQ(response->body, expectedText(n));
    EXPECT_NE(response->header("connection"), "close") << "request " << n;
  }
}

TEST_F(ServerTest, IdleAndStalledClientsDoNotBlockAScrape) {
  std::vector<RawConnection> idle;
  for (int i = 0; i < 200; ++i) {
    RawConnection& connection = idle.emplace_back(port_);
    ASSERT_TRUE(connection.connected()) << i;
    // Every other one has been answered once and is now an idle keep-alive
    // connection; the rest never sent anything.
    if (i % 2 == 0) {
      ASSERT_TRUE(connection.send(request("GET", "/")));
      ASSERT_TRUE(connection.receive()) << i;
    }
  }
  RawConnection staller(port_);
  ASSERT_TRUE(staller.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: te"));

  auto response = fetch(port_, "GET", "/metrics");
  ASSERT_TRUE(response) << "the scrape was not answered";
  EXPECT_EQ(response->status, 200);

  // The idle connections were not cut off either.
  ASSERT_TRUE(idle.front().send(request("GET", "/metrics")));
  auto again = idle.front().receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// A body in pieces goes out whole, as one body of their joined length; the
// connection stays usable after it.
class PiecesServerTest : public testing::ServingTest {
 protected:
  Response serve(const Request& request) override {
    Response response = plainTextResponse(200, "");
    if (request.path == "/pieces") {
      response.pieces = pieces();
    } else if (request.path.starts_with("/streamed")) {
      // /streamed, or /streamed/N with N bytes more or fewer announced.
      const long off = request.path == "/streamed" ? 0 : std::stol(request.path.substr(10));
      response.streamedSize = static_cast<std::size_t>(static_cast<long>(joined().size()) + off);
      response.produce = [](const Response::Emit& emit) {
        for (std::string& piece : pieces()) emit(std::move(piece));
      };
    } else if (request.path == "/large") {
      response.streamedSize = 64 * largePiece.size();
      response.produce = [](const Response::Emit& emit) {
        for (int i = 0; i < 64; ++i) emit(std::string(largePiece));
      };
    } else {
      return testing::ServingTest::serve(request);
    }
    return response;
  }
  static inline const std::string largePiece = std::string(128 * 1024 - 1, 'L') + "\n";
  static std::vector<std::string> pieces() {
    std::string patterned(70000, ' ');
    for (std::size_t i = 0; i < patterned.size(); ++i)
      patterned[i] = static_cast<char>('a' + i % 26);
    return {"", std::string(100000, 'x'), "b", "", patterned, "end\n"};
  }
  static std::string joined() {
    std::string whole;
    for (const std::string& piece : pieces()) whole += piece;
    return whole;
  }
};

// Held in pieces or written only as it is sent, a body goes out whole under
// the length announced, again on the same connection, as HEAD's length too,
// and the next answer is framed right after it.
TEST_F(PiecesServerTest, ABodyInPiecesOrWrittenAsSentGoesOutWholeWithItsLength) {
  int gathering = 0;  // the fixture's /metrics counts its answers
  for (const std::string path : {"/pieces", "/streamed"}) {
    RawConnection connection(port_);
    for (int n = 1; n <= 2; ++n) {
      ASSERT_TRUE(connection.send(request("GET", path)));
      auto response = connection.receive();
      ASSERT_TRUE(response) << path << " " << n;
      EXPECT_EQ(response->status, 200) << path;
      EXPECT_EQ(response->header("content-length"), std::to_string(joined().size())) << path;
      EXPECT_EQ(response->header("transfer-encoding"), "") << path;
      EXPECT_EQ(response->body, joined()) << path;
    }
    ASSERT_TRUE(connection.send(request("HEAD", path)));
    auto head = connection.receive(/*head=*/true);
    ASSERT_TRUE(head) << path;
    EXPECT_EQ(head->header("content-length"), std::to_string(joined().size())) << path;
    ASSERT_TRUE(connection.send(request("GET", "/metrics")));
    auto after = connection.receive();
    ASSERT_TRUE(after) << path;
    EXPECT_EQ(after->body, expectedText(++gathering)) << path;
  }
}

// A body that comes out longer or shorter than announced ends its
// connection: never more bytes than announced, never a next answer read
// out of a wrong framing.
TEST_F(PiecesServerTest, ABodyOfTheWrongLengthEndsTheConnection) {
  for (const std::string path : {"/streamed/1", "/streamed/-1", "/streamed/-70000"}) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send(request("GET", path) + request("GET", "/metrics")));
    auto got = connection.readUntilClosed();
    ASSERT_TRUE(got) << path << ": the connection stayed open";
    const std::size_t head = got->find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << path;
    const long announced = static_cast<long>(joined().size()) + std::stol(path.substr(10));
    EXPECT_LT(static_cast<long>(got->size() - head - 4), announced) << path;
    EXPECT_EQ(got->find("tessellon_gathering"), std::string::npos) << path;
  }
}

// A client that does not read a large answer at once holds no worker while
// it is written: others are answered meanwhile, and it gets the whole body.
TEST_F(PiecesServerTest, ALargeBodyWrittenAsSentWaitsForItsReader) {
  RawConnection slow(port_);
  ASSERT_TRUE(slow.send(request("GET", "/large")));
  for (int n = 1; n <= 10; ++n) {
    auto response = fetch(port_, "GET", "/metrics");
    ASSERT_TRUE(response) << n;
    EXPECT_EQ(response->body, expectedText(n));
  }
  auto response = slow.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body.size(), 64 * largePiece.size());
  EXPECT_EQ(response->body.find_first_not_of("L\n"), std::string::npos);
  EXPECT_EQ(response->body.substr(0, largePiece.size()), largePiece);
}

// The exposition handler's large answers through the server: text written as
// it is sent, protobuf in pieces, gzip whole; each the same bytes as the
// plain encoding, one after another on one connection.
class LargeAnswerServerTest : public testing::ServingTest {
 protected:
  Response serve(const Request& request) override { return handler_(request); }
  testing::LargeGatherer large_;
  ExpositionHandler handler_{large_};
};

TEST_F(LargeAnswerServerTest, LargeAnswersArriveWholeInEveryForm) {
  const std::string text = large_.encoded(metrics::Format::Text);
  const std::string proto = large_.encoded(metrics::Format::ProtoDelimited);
  RawConnection connection(port_);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(connection.send(request("GET", "/metrics")));
    auto plain = connection.receive();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->header("content-length"), std::to_string(text.size()));
    EXPECT_TRUE(plain->body == text) << "text answer differs";
    ASSERT_TRUE(connection.send(request("GET", "/metrics", {"Accept: " + protoType})));
    auto delimited = connection.receive();
    ASSERT_TRUE(delimited);
    EXPECT_TRUE(delimited->body == proto) << "protobuf answer differs";
    ASSERT_TRUE(connection.send(request("GET", "/metrics", {"Accept-Encoding: gzip"})));
    auto packed = connection.receive();
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->header("content-encoding"), "gzip");
    EXPECT_TRUE(gunzip(packed->body) == text) << "gzip answer differs";
  }
}

TEST(ServerListenTest, PortTakenIsAClearError) {
  Router router;
  Server first(router);
  ASSERT_FALSE(first.listen("127.0.0.1:0"));
  const std::string address = "127.0.0.1:" + std::to_string(first.port());

  MaybeError failed = serve(address, router);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "listen tcp " + address + ": bind: address already in use");
}

TEST(ServerListenTest, RunWithoutListeningFails) {
  Router router;
  Server server(router);
  MaybeError failed = server.run();
  ASSERT_TRUE(failed);
}

}  // namespace
}  // namespace tessellon::http
