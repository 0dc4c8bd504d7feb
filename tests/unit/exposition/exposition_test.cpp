/*
 * Calls ExpositionHandler directly with hand-made requests and checks the response it returns,
 * without a socket. The handler asks its gatherer for metric families, encodes them as text or
 * protobuf depending on the Accept value, and compresses them when gzip is listed. A finished
 * answer may sit in the body, in a list of pieces, or behind a produce callback that writes it on
 * demand. The number passed to expectedText says which gathering the answer must come from.
 */
#include "platform/exposition/exposition.h"

#include <gtest/gtest.h>

#include "platform/metrics/encode.h"
#include "support/fake_gatherer.h"
#include "support/http_client.h"

namespace tessellon::http {
namespace {

using testing::expectedText;
using testing::FakeGatherer;
using testing::gunzip;

// Empty arguments stand for a client that states no preference, which must give uncompressed text.
Request scrape(std::string accept = "", std::string acceptEncoding = "") {
  Request request;
  request.method = "GET";
  request.path = "/metrics";
  request.accept = std::move(accept);
  request.acceptEncoding = std::move(acceptEncoding);
  return request;
}

const std::string textType = "text/plain; version=0.0.4; charset=utf-8";
// Serves both as the Accept value a test sends and as the content type it expects back, so the two
// cannot drift apart.
const std::string protoType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

TEST(ExpositionTest, EveryRequestGathersAfresh) {
  FakeGatherer gatherer;
  ExpositionHandler handler(gatherer);
  EXPECT_EQ(handler(scrape()).body, expectedText(1));
  Response second = handler(scrape());
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.contentType, textType);
  EXPECT_EQ(second.body, expectedText(2));
  EXPECT_EQ(second.header("Content-Encoding"), "");
}

TEST(ExpositionTest, GatheringErrorsBesideFamiliesAreIgnored) {
  FakeGatherer gatherer;
  // These errors come along with gathered families, unlike failWith below, so the answer stays 200
  // and its body shows no trace of them.
  gatherer.alsoReport = {Error{"collected metric \"x\" was collected before"}};
  Response response = ExpositionHandler(gatherer)(scrape());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, expectedText(1));
}

TEST(ExpositionTest, NothingGatheredIsAnError) {
  struct Case {
    std::vector<Error> errors;
    std::string body;
  };
  // One error is printed as it is; from two on, a count and a starred list are expected.
  const Case cases[] = {
      {{Error{"boom"}}, "An error has occurred while serving metrics:\n\nboom\n"},
      {{Error{"first"}, Error{"second"}},
       "An error has occurred while serving metrics:\n\n2 error(s) occurred:\n* first\n* "
       "second\n"},
  };
  for (const auto& c : cases) {
    FakeGatherer gatherer;
    gatherer.failWith = c.errors;
    // Compression is asked for and must not be applied to the error text.
    Response response = ExpositionHandler(gatherer)(scrape(protoType, "gzip"));
    EXPECT_EQ(response.status, 500);
    // The request asked for protobuf, yet the error has to come as plain text, without the version
    // parameter that the metrics text carries.
    EXPECT_EQ(response.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("Content-Encoding"), "");
  }
}

TEST(ExpositionTest, CompressesWhenGzipIsListed) {
  struct Case {
    std::string acceptEncoding;
    bool gzipped;
  };
  // The name has to match a whole list entry: "gzipx" and "x-gzip-like" contain the letters but do
  // not count. Spaces and a parameter such as ";q=1.0" do not get in the way.
  const Case cases[] = {
      {"gzip", true},         {"deflate, gzip;q=1.0", true},
      {"br,gzip", true},      {"gzipx", false},
      {"deflate", false},     {"", false},
      {"x-gzip-like", false},
  };
  for (const auto& c : cases) {
    FakeGatherer gatherer;
    Response response = ExpositionHandler(gatherer)(scrape("", c.acceptEncoding));
    SCOPED_TRACE("Accept-Encoding: " + c.acceptEncoding);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, textType);
    if (c.gzipped) {
      EXPECT_EQ(response.header("Content-Encoding"), "gzip");
      // Compares the unpacked text, because the packed bytes may differ between compressor
      // versions and settings.
      EXPECT_EQ(gunzip(response.body), expectedText(1));
    } else {
      EXPECT_EQ(response.header("Content-Encoding"), "");
      EXPECT_EQ(response.body, expectedText(1));
    }
  }
}

TEST(ExpositionTest, ProtobufWhenAskedFor) {
  FakeGatherer gatherer;
  Response response = ExpositionHandler(gatherer)(scrape(protoType + ";q=0.7,text/plain;q=0.3"));
  // The q parameter of the request must not come back in the content type.
  EXPECT_EQ(response.contentType, protoType);
  // Two length-delimited MetricFamily messages, the first named
  // "tessellon_gathering" (field 1, length 19).
  ASSERT_GT(response.body.size(), 3u);
  // Plain char may be signed, so without the cast a byte of 0x80 or more would turn negative and
  // slip past the next check.
  const auto firstLength = static_cast<unsigned char>(response.body[0]);
  // A varint below 0x80 takes a single byte, so the first message is known to start at offset 1;
  // all offsets below rest on this.
  ASSERT_LT(firstLength, 0x80u);
  EXPECT_EQ(response.body.substr(1, 2), std::string("\x0A\x13", 2));
  EXPECT_EQ(response.body.substr(3, 19), "tessellon_gathering");
  // Steps over the length byte and the first message: a length of 60 would put the second
  // message's own length byte at offset 61.
  const std::size_t second = 1 + firstLength;
  ASSERT_LT(second + 5, response.body.size());
  EXPECT_EQ(response.body.substr(second + 1, 4), "\x0A\x02up");
  // The second message must end exactly where the body does, so nothing may follow it.
  EXPECT_EQ(second + 1 + static_cast<unsigned char>(response.body[second]), response.body.size());
}

TEST(ExpositionTest, ALargeAnswerIsWrittenAsSentAtItsExactLength) {
  testing::LargeGatherer gatherer;
  auto encoded = [&gatherer](metrics::Format format) { return gatherer.encoded(format); };
  ExpositionHandler handler(gatherer);
  const std::string text = encoded(metrics::Format::Text);
  Response response = handler(scrape());
  ASSERT_TRUE(response.produce);
  EXPECT_EQ(response.body, "");
  // The size is known before any of the body exists, so it can be announced ahead of the data and
  // must match what produce then writes.
  EXPECT_EQ(response.bodySize(), text.size());
  std::vector<std::string> emitted;
  // Pieces are handed over by move and kept in the order they come; joined in that order they must
  // equal the text encoded in one go.
  response.produce([&emitted](std::string&& piece) { emitted.push_back(std::move(piece)); });
  EXPECT_GT(emitted.size(), 2u);
  std::string joined;
  for (const std::string& piece : emitted) joined += piece;
  EXPECT_EQ(joined, text);

  // The protobuf answer is written before it is sent, in pieces.
  Response proto = handler(scrape(protoType));
  EXPECT_FALSE(proto.produce);
  EXPECT_GT(proto.pieces.size(), 1u);
  EXPECT_EQ(proto.wholeBody(), encoded(metrics::Format::ProtoDelimited));
  Response packed = handler(scrape("", "gzip"));
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  // A compressed answer is held whole in the body, even when it is large.
  EXPECT_TRUE(packed.pieces.empty());
  EXPECT_EQ(gunzip(packed.body), text);
}

}  // namespace
}  // namespace tessellon::http
