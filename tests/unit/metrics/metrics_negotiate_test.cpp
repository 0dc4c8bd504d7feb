#include <gtest/gtest.h>

#include <cstdint>

#include "platform/metrics/gzip.h"
#include "platform/metrics/negotiate.h"
#include "support/http_client.h"

namespace tessellon::metrics {
namespace {

TEST(MetricsNegotiate, ChoosesTheFormatFromAccept) {
  const std::string proto =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  struct Case {
    std::string accept;
    Format want;
  };
  for (const Case& c : std::vector<Case>{
           {"", Format::Text},
           {"*/*", Format::Text},
           {"text/plain", Format::Text},
           {proto + ";encoding=delimited", Format::ProtoDelimited},
           {proto + ";encoding=text", Format::ProtoText},
           {proto + ";encoding=compact-text", Format::ProtoCompactText},
           {proto, Format::Text},                     // no encoding
           {proto + ";encoding=json", Format::Text},  // unknown encoding
           {"application/vnd.google.protobuf;encoding=delimited", Format::Text},  // no proto
           {"application/vnd.google.protobuf;proto=other;encoding=delimited", Format::Text},
           // The first acceptable entry wins, in header order for equal q.
           {"text/plain;version=0.0.4, " + proto + ";encoding=delimited", Format::Text},
           {proto + ";encoding=delimited, text/plain", Format::ProtoDelimited},
           // Higher q first, wherever it stands.
           {proto + ";encoding=delimited;q=0.5, text/plain;q=0.9", Format::Text},
           {"text/plain;q=0.3, " + proto + ";encoding=text;q=0.7", Format::ProtoText},
           // q=0 is never chosen.
           {proto + ";encoding=delimited;q=0", Format::Text},
           // A text/plain of another version is passed over.
           {"text/plain;version=1.0.0, " + proto + ";encoding=delimited", Format::ProtoDelimited},
           // Blanks, case of names, quoted values.
           {"  Application/Vnd.Google.Protobuf ; Proto=\"io.prometheus.client.MetricFamily\" ; "
            "encoding=delimited ; q=0.8 ",
            Format::ProtoDelimited},
           // What Prometheus itself sends.
           {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
            "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
            Format::ProtoDelimited},
           {",,;q=,garbage", Format::Text},
       }) {
    EXPECT_EQ(negotiate(c.accept), c.want) << c.accept;
  }
}

TEST(MetricsNegotiate, GzipOnlyWhenListedAsAnEntryAndNotRefused) {
  struct Case {
    std::string_view header;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"", false},
           {"gzip", true},
           {"GZip", true},
           {"deflate, gzip;q=1.0, *;q=0.5", true},
           {" gzip ; q=0.5", true},
           // A weight of 0 means "not acceptable", in any spelling of it.
           {"gzip;q=0", false},
           {"gzip;q=0.0", false},
           {"gzip;q=0.000", false},
           {"GZIP ; Q=0", false},
           {"deflate, gzip;q=0, br", false},
           {"gzip;level=9;q=0", false},
           {"gzip;q=0.001", true},
           {"gzip;q=x", true},  // an unreadable weight counts as 1
           {"*;q=0", false},
           {"gzip, *;q=0", true},  // what is listed is taken; * refuses only the rest
           {"*", false},           // * alone never added gzip
           {"identity;q=0", false},
           {"gzipx", false},
           {"x-gzip", false},
           {"deflate, br", false},
           {"identity;q=1, gzip", true},
       }) {
    EXPECT_EQ(acceptsGzip(c.header), c.want) << c.header;
  }
}

TEST(MetricsGzip, RoundTripsThroughAGzipReader) {
  std::string big;
  for (int i = 0; i < 100000; ++i) big += "metric{l=\"" + std::to_string(i) + "\"} 1\n";
  // Bytes that do not compress: the output is larger than the input.
  std::string noise(1 << 20, '\0');
  std::uint64_t x = 88172645463325252ULL;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (const std::string& data : {std::string(), std::string("x"), big, noise}) {
    std::string packed = gzip(data);
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");  // the gzip magic, not zlib's header
    EXPECT_EQ(http::testing::gunzip(packed), data);
  }
  EXPECT_LT(gzip(big).size(), big.size() / 4);
}

}  // namespace
}  // namespace tessellon::metrics
