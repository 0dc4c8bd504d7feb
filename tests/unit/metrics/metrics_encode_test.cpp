/*
 * Checks the bytes written for a metric family in the text format and in the three protobuf forms.
 * A family is filled with addSample, sorted where the order of its samples matters, and passed to
 * encode, which appends to a string or to Pieces. The readable forms are compared with literal
 * output. The delimited form is also taken apart by Reader, which is applied again to the bytes of
 * each nested message, so a wrong length shows up as an exception or as leftover bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "metrics_fixtures.h"
#include "platform/metrics/encode.h"

namespace tessellon::metrics {
namespace {

using testing::addSample;

// Plain digits serve for decimal exponents from -4 to 5, and other values get an exponent of at
// least two digits: 0.0001 and 999999.5 stay plain, while 1e-05 and 1e+06 do not.
TEST(MetricsValueText, ShortestRoundTripWithExponentOutsideMinus4To5) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string_view want;
  };
  for (const Case& c : std::vector<Case>{
           {0, "0"},
           {-0.0, "0"},  // zero is written without its sign
           {1, "1"},
           {247, "247"},
           {-3.5, "-3.5"},
           {0.1, "0.1"},
           {0.0001, "0.0001"},
           {0.00012345, "0.00012345"},
           {1e-05, "1e-05"},
           {1.5e-07, "1.5e-07"},
           {123456, "123456"},
           {999999.5, "999999.5"},
           {1e+06, "1e+06"},
           {1234567, "1.234567e+06"},
           {-1234567, "-1.234567e+06"},
           {1e+100, "1e+100"},
           {5e-324, "5e-324"},
           {1.7976931348623157e308, "1.7976931348623157e+308"},
           {18446744073709551615.0, "1.8446744073709552e+19"},
           {0.30000000000000004, "0.30000000000000004"},
           {inf, "+Inf"},
           {-inf, "-Inf"},
           {std::nan(""), "NaN"},
       }) {
    std::string out = "x";
    appendValue(c.value, out);
    EXPECT_EQ(out, std::string("x").append(c.want)) << c.want;
    // NaN is unequal even to itself, so only finite values are read back, from behind the x. The
    // dropped sign of -0.0 passes, since -0.0 == 0.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(out.c_str() + 1, nullptr), c.value) << c.want;
    }
  }
}

// Samples and labels are added out of order. In the output the sample without labels comes first,
// then db0 and db1, and datname stands before mode.
Family sampleFamily(ValueType type) {
  Family f("g_locks", "Lock \\ count\nper mode", type);
  addSample(f, {{"mode", "a\"b\\c\nd"}, {"datname", "db1"}}, 3);
  addSample(f, {}, 1234567);
  addSample(f, {{"mode", ""}, {"datname", "db0"}}, 0.5);
  f.sort();
  return f;
}

// In the help text the backslash and the line break are escaped; in a label value the double quote
// is too. An empty label value is still written.
TEST(MetricsTextEncoding, GoldenFamilyWithEscapes) {
  std::string out;
  encode(Format::Text, sampleFamily(ValueType::Gauge), out);
  EXPECT_EQ(out,
            "# HELP g_locks Lock \\\\ count\\nper mode\n"
            "# TYPE g_locks gauge\n"
            "g_locks 1.234567e+06\n"
            "g_locks{datname=\"db0\",mode=\"\"} 0.5\n"
            "g_locks{datname=\"db1\",mode=\"a\\\"b\\\\c\\nd\"} 3\n");

  std::string counter = "kept|";
  encode(Format::Text, sampleFamily(ValueType::Counter), counter);
  EXPECT_TRUE(counter.starts_with("kept|# HELP g_locks ")) << "appends";
  EXPECT_NE(counter.find("# TYPE g_locks counter\n"), std::string::npos);
}

// Written into pieces, the body is the same bytes as written whole; the text
// format keeps each piece within its size unless one line alone is larger.
TEST(MetricsEncoding, PiecesHoldTheSameBytesAsOneText) {
  Family many("g_many", "Many \\ samples", ValueType::Gauge);
  for (int i = 0; i < 5000; ++i) {
    // Every tenth sample has a label value that needs escapes, so its written length differs from
    // that of the raw text.
    addSample(
        many,
        {{"host", std::string("sdw").append(std::to_string(i))}, {"q", i % 10 ? "x" : "a\"b\nc"}},
        i * 0.25);
  }
  many.sort();
  Family huge("g_huge", "One long value", ValueType::Counter);
  // This value alone is three times the size of a piece, so its line cannot fit into one.
  addSample(huge, {{"v", std::string(3 * Pieces::pieceSize, 'v')}}, 1);
  addSample(huge, {{"v", "short"}}, 2);
  huge.sort();
  const Family small = sampleFamily(ValueType::Gauge);
  Family empty("g_empty", "h", ValueType::Gauge);
  const std::vector<const Family*> families{&small, &many, &empty, &huge, &small};

  for (Format format :
       {Format::Text, Format::ProtoDelimited, Format::ProtoText, Format::ProtoCompactText}) {
    std::string whole;
    Pieces pieces;
    for (const Family* f : families) {
      encode(format, *f, whole);
      encode(format, *f, pieces);
    }
    EXPECT_EQ(pieces.size(), whole.size());
    EXPECT_EQ(pieces.joined(), whole) << static_cast<int>(format);
    if (format != Format::Text) continue;
    EXPECT_GT(pieces.list().size(), 3u);
    std::size_t longer = 0;
    for (const std::string& piece : pieces.list()) {
      if (piece.size() > Pieces::pieceSize) ++longer;
    }
    EXPECT_EQ(longer, 1u) << "only the piece of the one long line";
    // take() hands the pieces over and leaves the list empty.
    const std::vector<std::string> taken = pieces.take();
    EXPECT_TRUE(pieces.list().empty());
    EXPECT_TRUE(std::none_of(taken.begin(), taken.end(), [](auto& p) { return p.empty(); }));
  }
}

// The length a streamed answer announces before writing it.
TEST(MetricsTextEncoding, TheTextSizeIsExact) {
  const double inf = std::numeric_limits<double>::infinity();
  Family shapes("g_shapes", "Help with \\ and\nbreaks \"quoted\"", ValueType::Counter);
  // The values differ in written length: signs, exponents, the words for infinity and NaN, and the
  // step from 999999 with six characters to 1e+06 with five.
  const double values[] = {
      0,    -0.0,         1,      -1,     0.5, 1e-7, 123456789.125, 1.7976931348623157e308, inf,
      -inf, std::nan(""), 999999, 1000000};
  // Appended, not "literal" + std::string, which GCC 12 warns of falsely.
  auto numbered = [](std::string text, int n) { return text.append(std::to_string(n)); };
  int i = 0;
  for (double v : values) {
    // Each value gets three label sets: one label, two with escapes, and three with an empty value
    // and a character of three bytes. The number i keeps the sets distinct, so 13 values give 39
    // samples.
    addSample(shapes, {{"a", numbered("x", i)}}, v);
    addSample(shapes, {{"a", std::to_string(i)}, {"b", numbered("q\"\\\n", i)}}, v);
    addSample(shapes, {{"z", ""}, {"a", std::to_string(i)}, {"m", "\xe2\x82\xac"}}, v);
    ++i;
  }
  addSample(shapes, {}, 42);
  shapes.sort();
  Family empty("g_empty", "h", ValueType::Gauge);
  for (const Family* f : {&shapes, &empty}) {
    std::string out;
    encode(Format::Text, *f, out);
    EXPECT_EQ(encodedTextSize(*f), out.size()) << f->name();
  }
  for (ValueType type : {ValueType::Gauge, ValueType::Counter}) {
    std::string out;
    const Family f = sampleFamily(type);
    encode(Format::Text, f, out);
    EXPECT_EQ(encodedTextSize(f), out.size());
  }
}

// A family without samples gets neither HELP and TYPE lines nor a length prefix.
TEST(MetricsEncoding, EmptyFamilyWritesNothing) {
  Family empty("x", "h", ValueType::Gauge);
  for (Format format :
       {Format::Text, Format::ProtoDelimited, Format::ProtoText, Format::ProtoCompactText}) {
    std::string out;
    encode(format, empty, out);
    EXPECT_EQ(out, "");
  }
}

// A hand-written protobuf reader: enough to check field numbers, wire types
// and lengths without trusting the encoder's own arithmetic.
struct Field {
  int number;
  // 0 is a varint, 1 is eight fixed bytes, and 2 is a length followed by that many bytes. Reader
  // accepts only these three.
  int wireType;
  std::uint64_t varint = 0;
  std::string bytes;  // length-delimited payload or the 8 bytes of a double
};

// Keeps a view of the data, so the string has to outlive the reader; the fields it returns own
// copies. Input that ends too early throws, which fails the test.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }
  // Takes seven bits per byte, lowest group first, up to the first byte without its top bit. For
  // ac 02 the first byte gives 44 and the second 2 << 7 = 256, together 300.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (pos_ >= data_.size()) throw std::runtime_error("varint runs past the end");
      auto b = static_cast<unsigned char>(data_[pos_++]);
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return v;
    }
  }
  std::string take(std::size_t n) {
    if (pos_ + n > data_.size()) throw std::runtime_error("field runs past the end");
    std::string out(data_.substr(pos_, n));
    pos_ += n;
    return out;
  }
  // The key holds the field number above the three bits of the wire type: 0x22 is 34, so the
  // number is 34 >> 3 = 4 and the type 34 & 7 = 2.
  Field field() {
    std::uint64_t key = varint();
    Field f{static_cast<int>(key >> 3), static_cast<int>(key & 7), 0, {}};
    switch (f.wireType) {
      case 0:
        f.varint = varint();
        break;
      case 1:
        f.bytes = take(8);
        break;
      case 2:
        f.bytes = take(varint());
        break;
      default:
        throw std::runtime_error("unexpected wire type");
    }
    return f;
  }
  std::vector<Field> all() {
    std::vector<Field> out;
    while (!done()) out.push_back(field());
    return out;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

double asDouble(const std::string& eight) {
  std::uint64_t bits = 0;
  // The double is stored with its lowest byte first, so the loop starts at the last one. The
  // string must have 8 bytes, as field() ensures for wire type 1.
  for (int i = 7; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(eight[i]);
  return std::bit_cast<double>(bits);
}

TEST(MetricsProtoEncoding, DelimitedMessageDecodesByHand) {
  for (ValueType type : {ValueType::Counter, ValueType::Gauge}) {
    Family f = sampleFamily(type);
    std::string out;
    encode(Format::ProtoDelimited, f, out);
    // With a second message right behind the first, a length that is off by one makes the next
    // read start in the wrong place.
    encode(Format::ProtoDelimited, f, out);  // two messages back to back

    Reader stream(out);
    for (int message = 0; message < 2; ++message) {
      std::string body = stream.take(stream.varint());
      std::vector<Field> fields = Reader(body).all();
      // Name, help and type, then one field for each of the three samples.
      ASSERT_EQ(fields.size(), 6u);
      EXPECT_EQ(fields[0].number, 1);
      EXPECT_EQ(fields[0].wireType, 2);
      EXPECT_EQ(fields[0].bytes, "g_locks");
      EXPECT_EQ(fields[1].number, 2);
      EXPECT_EQ(fields[1].bytes, "Lock \\ count\nper mode");
      EXPECT_EQ(fields[2].number, 3);
      EXPECT_EQ(fields[2].wireType, 0);  // written even when it is COUNTER = 0
      EXPECT_EQ(fields[2].varint, type == ValueType::Counter ? 0u : 1u);

      struct Want {
        std::vector<std::pair<std::string, std::string>> labels;
        double value;
      };
      std::vector<Want> wants{{{}, 1234567},
                              {{{"datname", "db0"}, {"mode", ""}}, 0.5},
                              {{{"datname", "db1"}, {"mode", "a\"b\\c\nd"}}, 3}};
      for (std::size_t m = 0; m < wants.size(); ++m) {
        const Field& metric = fields[3 + m];
        EXPECT_EQ(metric.number, 4);
        EXPECT_EQ(metric.wireType, 2);
        std::vector<Field> parts = Reader(metric.bytes).all();
        ASSERT_EQ(parts.size(), wants[m].labels.size() + 1);
        for (std::size_t k = 0; k < wants[m].labels.size(); ++k) {
          EXPECT_EQ(parts[k].number, 1);
          std::vector<Field> pair = Reader(parts[k].bytes).all();
          ASSERT_EQ(pair.size(), 2u);  // the empty value too is written
          EXPECT_EQ(pair[0].number, 1);
          EXPECT_EQ(pair[0].bytes, wants[m].labels[k].first);
          EXPECT_EQ(pair[1].number, 2);
          EXPECT_EQ(pair[1].bytes, wants[m].labels[k].second);
        }
        const Field& value = parts.back();
        // The field number depends on the type: 3 holds a counter, 2 a gauge. Either one is a
        // message of its own with a single double inside.
        EXPECT_EQ(value.number, type == ValueType::Counter ? 3 : 2);
        std::vector<Field> inner = Reader(value.bytes).all();
        ASSERT_EQ(inner.size(), 1u);
        EXPECT_EQ(inner[0].number, 1);
        EXPECT_EQ(inner[0].wireType, 1);
        EXPECT_EQ(asDouble(inner[0].bytes), wants[m].value);
      }
    }
    EXPECT_TRUE(stream.done());
  }
}

TEST(MetricsProtoEncoding, GoldenBytesAndLongLengthPrefix) {
  Family f("x", "h", ValueType::Gauge);
  addSample(f, {{"a", "b"}}, 1);
  std::string out;
  encode(Format::ProtoDelimited, f, out);
  // The length is 3 for the name, 3 for the help, 2 for the type and 2 + 19 for the metric, 29 in
  // all; its own byte makes 30. That count is passed because the text holds NUL bytes. The literal
  // is broken before a and b, which would otherwise be read as more digits of the \x escape.
  EXPECT_EQ(out, std::string("\x1d"                        // message length 29
                             "\x0a\x01x\x12\x01h\x18\x01"  // name, help, type GAUGE
                             "\x22\x13"                    // metric, 19 bytes
                             "\x0a\x06\x0a\x01"
                             "a\x12\x01"
                             "b"                                              // label a=b
                             "\x12\x09\x09\x00\x00\x00\x00\x00\x00\xf0\x3f",  // gauge 1.0
                             30));

  // A help text of 300 bytes takes both its own length and that of the message past 127, the most
  // that one varint byte can hold.
  Family big("y", std::string(300, 'h'), ValueType::Counter);
  addSample(big, {}, 0);
  std::string longOut;
  encode(Format::ProtoDelimited, big, longOut);
  Reader r(longOut);
  std::size_t length = r.varint();
  EXPECT_EQ(length, longOut.size() - 2);  // 327 needs a two-byte varint
  EXPECT_EQ(Reader(r.take(length)).all().size(), 4u);
}

// The family's length prefix takes the bytes its varint needs, whether the
// room before the family was known beforehand or cut afterwards: families
// around each length where the varint grows, short and long label values,
// one and many samples.
TEST(MetricsProtoEncoding, LengthPrefixesAroundVarintBoundaries) {
  for (std::size_t samples : {1, 2, 3, 50, 700}) {
    // A varint gets one byte more at 128 and at 16384, and the values lie on both sides of each.
    // With 700 samples of 16400 bytes the family passes 11 million bytes, so its length needs
    // four.
    for (std::size_t valueLength : {0, 1, 20, 100, 126, 127, 128, 200, 16000, 16400}) {
      Family f("f", "h", ValueType::Gauge);
      for (std::size_t i = 0; i < samples; ++i) {
        addSample(f, {{"i", std::to_string(i)}, {"v", std::string(valueLength, 'v')}}, 1);
      }
      f.sort();
      std::string out = "prefix";
      encode(Format::ProtoDelimited, f, out);
      Reader r(std::string_view(out).substr(6));
      const std::size_t length = r.varint();
      const std::string body = r.take(length);
      // Nothing may be left over after the body, and the fields inside must still parse, which
      // fails if the content was moved by a wrong number of bytes.
      EXPECT_TRUE(r.done()) << samples << " x " << valueLength;
      const std::vector<Field> fields = Reader(body).all();
      ASSERT_EQ(fields.size(), 3 + samples) << samples << " x " << valueLength;
    }
  }
}

TEST(MetricsProtoEncoding, TextAndCompactTextForms) {
  Family f("x", "h \"q\"", ValueType::Gauge);
  addSample(f, {{"a", "b\n"}}, 1);
  addSample(f, {}, std::numeric_limits<double>::infinity());
  f.sort();
  std::string compact;
  // The compact form puts the family on one line that ends in a break. Infinity is written inf,
  // not +Inf as in the text format, and the type appears by its name.
  encode(Format::ProtoCompactText, f, compact);
  EXPECT_EQ(compact,
            "name: \"x\" help: \"h \\\"q\\\"\" type: GAUGE metric { gauge { value: inf } } "
            "metric { label { name: \"a\" value: \"b\\n\" } gauge { value: 1 } }\n");

  Family c("c_total", "h", ValueType::Counter);
  addSample(c, {{"a", "b"}}, 1.5e-07);
  std::string multi;
  encode(Format::ProtoText, c, multi);
  EXPECT_EQ(multi,
            "name: \"c_total\"\n"
            "help: \"h\"\n"
            "type: COUNTER\n"
            "metric {\n"
            "  label {\n"
            "    name: \"a\"\n"
            "    value: \"b\"\n"
            "  }\n"
            "  counter {\n"
            "    value: 1.5e-07\n"
            "  }\n"
            "}\n");
}

TEST(MetricsEncoding, ContentTypes) {
  EXPECT_EQ(contentType(Format::Text), "text/plain; version=0.0.4; charset=utf-8");
  // The three protobuf types differ only in the encoding parameter at the end, by which a client
  // tells them apart.
  const std::string proto =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
  EXPECT_EQ(contentType(Format::ProtoDelimited), proto + "delimited");
  EXPECT_EQ(contentType(Format::ProtoText), proto + "text");
  EXPECT_EQ(contentType(Format::ProtoCompactText), proto + "compact-text");
}

}  // namespace
}  // namespace tessellon::metrics
