// The HTTP endpoint of the real binary: path rules, compression, formats, and
// a scrape answered while many idle and one stalled client hold connections.
// The database is unreachable on purpose: the answer is then the exporter's
// own metrics with greenplum_up 0, which is all these checks need.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/exporter_process.h"
#include "support/http_client.h"

namespace {

using tessellon::http::testing::fetch;
using tessellon::http::testing::gunzip;
using tessellon::http::testing::RawConnection;
using tessellon::http::testing::request;
using tessellon::testing::ExporterOptions;
using tessellon::testing::ExporterProcess;
using tessellon::testing::withDataSource;

// Sends requests to a running exporter and checks status, headers and body. The fixture starts a
// new process for each test, so the tests share no state and need no order; the subtree test
// starts its own because it needs another flag. A successful scrape is recognised by greenplum_up
// 0 between two newlines, which no comment line or longer value can match.
const std::string protoType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

// The binary on a free loopback port, with a database that cannot be reached:
// port 1 on loopback refuses at once, so every cycle reports greenplum_up 0.
ExporterOptions unreachableDatabase(std::vector<std::string> extraArgs = {}) {
  return withDataSource("postgresql://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2",
                        std::move(extraArgs));
}

class HttpEndpointTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test sends requests to a port
  // nobody listens on.
  void SetUp() override {
    ASSERT_TRUE(exporter_.waitUntilListening())
        << "the binary did not start listening: " << exporter_.startError()
        << exporter_.stderrText();
  }
  ExporterProcess exporter_{unreachableDatabase()};
};

TEST_F(HttpEndpointTest, PathRules) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // A trailing slash counts as part of the path, so /metrics/ is not /metrics. Doubled slashes and
  // dot segments are answered with a redirect to the cleaned path, and the query string must
  // survive it: /x/../metrics?name[]=up leads to /metrics?name[]=up.
  const Case cases[] = {
      {"/", 404, ""},
      {"/metrics/", 404, ""},
      {"/metricsx", 404, ""},
      {"//metrics", 301, "/metrics"},
      {"/x/../metrics?name[]=up", 301, "/metrics?name[]=up"},
  };
  for (const auto& c : cases) {
    auto response = fetch(exporter_.port(), "GET", c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, c.status) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(response->body, "404 page not found\n") << c.target;
      EXPECT_EQ(response->header("content-type"), "text/plain; charset=utf-8") << c.target;
    } else {
      EXPECT_EQ(response->header("location"), c.location) << c.target;
    }
  }
}

TEST_F(HttpEndpointTest, TextGzipAndProtobuf) {
  auto plain = fetch(exporter_.port(), "GET", "/metrics");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(plain->body.find("\ngreenplum_up 0\n"), std::string::npos) << plain->body;

  auto gzipped = fetch(exporter_.port(), "GET", "/metrics", {"Accept-Encoding: gzip"});
  ASSERT_TRUE(gzipped);
  // Comparing the whole list also fails on a repeated header, which a check of one value could
  // miss.
  EXPECT_EQ(gzipped->all("content-encoding"), std::vector<std::string>{"gzip"});
  auto inflated = gunzip(gzipped->body);
  ASSERT_TRUE(inflated) << "not one gzip stream";
  EXPECT_NE(inflated->find("\ngreenplum_up 0\n"), std::string::npos);

  // The token gzipx begins with gzip but is another coding, so matching by prefix or substring
  // would wrongly compress here.
  auto notGzip = fetch(exporter_.port(), "GET", "/metrics", {"Accept-Encoding: gzipx"});
  ASSERT_TRUE(notGzip);
  EXPECT_EQ(notGzip->header("content-encoding"), "");
  EXPECT_NE(notGzip->body.find("\ngreenplum_up 0\n"), std::string::npos);

  auto proto = fetch(exporter_.port(), "GET", "/metrics", {"Accept: " + protoType});
  ASSERT_TRUE(proto);
  EXPECT_EQ(proto->header("content-type"), protoType);
  // A delimited message starts with its length, so the search is for the name field inside it:
  // 0x0A is field 1 with a length-delimited value, 0x0C is the length 12, then come the 12 letters
  // of greenplum_up. That makes the 14 bytes given to the constructor.
  EXPECT_NE(proto->body.find(std::string("\x0A\x0Cgreenplum_up", 14)), std::string::npos);
}

TEST_F(HttpEndpointTest, IdleAndStalledClientsDoNotBlockAScrape) {
  std::vector<RawConnection> idle;
  for (int i = 0; i < 200; ++i) {
    // The reference is used only within this pass, since the next emplace_back may move the
    // elements to new storage.
    RawConnection& connection = idle.emplace_back(exporter_.port());
    ASSERT_TRUE(connection.connected()) << i;
    // Even passes complete one request and then sit idle after its answer; odd ones never send a
    // byte. That gives 100 connections of each kind.
    if (i % 2 == 0) {
      ASSERT_TRUE(connection.send(request("GET", "/")));
      ASSERT_TRUE(connection.receive()) << i;
    }
  }
  // The request stops in the middle of a header name, so the server cannot finish parsing it. This
  // client and the idle ones stay in scope until the test ends, and so are still held during the
  // scrape below.
  RawConnection staller(exporter_.port());
  ASSERT_TRUE(staller.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAcc"));

  auto response = fetch(exporter_.port(), "GET", "/metrics");
  ASSERT_TRUE(response) << "the scrape was not answered";
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(response->body.find("\ngreenplum_up 0\n"), std::string::npos);
}

TEST(HttpEndpointSubtreeTest, TelemetryPathEndingInSlashServesItsSubtree) {
  ExporterProcess exporter(unreachableDatabase({"--web.telemetry-path=/probe/"}));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.startError() << exporter.stderrText();
  auto bare = fetch(exporter.port(), "GET", "/probe?x=1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->header("location"), "/probe/?x=1");
  for (const std::string target : {"/probe/", "/probe/any/depth"}) {
    auto served = fetch(exporter.port(), "GET", target);
    ASSERT_TRUE(served) << target;
    EXPECT_EQ(served->status, 200) << target;
    EXPECT_NE(served->body.find("\ngreenplum_up 0\n"), std::string::npos) << target;
  }
  // The flag replaces the default path instead of adding a second one.
  auto other = fetch(exporter.port(), "GET", "/metrics");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

}  // namespace
