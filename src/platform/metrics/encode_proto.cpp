#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/metrics/encode.h"
#include "platform/metrics/encode_detail.h"

// io.prometheus.client.MetricFamily and the messages inside it, as length-
// delimited protobuf and in the protobuf text format.

namespace tessellon::metrics::detail {
namespace {

// Field tags: field number << 3 | wire type (0 varint, 1 64-bit, 2 bytes).
constexpr char familyName = 0x0A, familyHelp = 0x12, familyType = 0x18, familyMetric = 0x22;
constexpr char metricLabel = 0x0A, metricGauge = 0x12, metricCounter = 0x1A;
constexpr char pairName = 0x0A, pairValue = 0x12;
constexpr char valueDouble = 0x09;
constexpr std::size_t valueMessageSize = 1 + 8;

std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::size_t bytesFieldSize(std::size_t length) {
  return 1 + varintSize(length) + length;
}

char* putVarint(char* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

char* putBytesField(char* p, char tag, std::string_view bytes) {
  *p++ = tag;
  p = putVarint(p, bytes.size());
  return put(p, bytes);
}

char* putDouble(char* p, double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (int b = 0; b < 8; ++b) *p++ = static_cast<char>((bits >> (8 * b)) & 0xFF);  // little end
  return p;
}

void appendQuoted(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Fields one to a line, nested messages indented by two blanks; or all on
// one line, separated by blanks.
class TextWriter {
 public:
  TextWriter(bool multiline, std::string& out) : multiline_(multiline), out_(out) {}

  void field(std::string_view name, auto&& appendValue) {
    start();
    out_ += name;
    out_ += ": ";
    appendValue();
  }
  void open(std::string_view name) {
    start();
    out_ += name;
    out_ += " {";
    ++depth_;
    first_ = true;
  }
  void close() {
    --depth_;
    if (multiline_) {
      newline();
    } else {
      out_ += " ";
    }
    out_ += '}';
  }
  void end() { out_ += '\n'; }

 private:
  void start() {
    if (multiline_) {
      if (!(first_ && depth_ == 0)) newline();
    } else if (!first_ || depth_ > 0) {
      out_ += ' ';
    }
    first_ = false;
  }
  void newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }

  bool multiline_;
  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
};

void appendTextDouble(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
  } else {
    appendValue(value, out);
  }
}

// How many bytes the varint of the family's length takes, when the bounds of
// that length, from its label value bytes and every varint in it taking one
// byte or five, agree on it; 0 when they do not.
std::size_t lengthPrefixSize(const Family& f, const std::vector<std::vector<std::size_t>>& names) {
  std::size_t low =
      bytesFieldSize(f.name().size()) + bytesFieldSize(f.help().size()) + 2 + f.labelValueBytes();
  std::size_t high = low;
  for (std::size_t id = 0; id < names.size(); ++id) {
    std::size_t fixedLow = 2 + bytesFieldSize(valueMessageSize);
    std::size_t fixedHigh = 6 + bytesFieldSize(valueMessageSize);
    for (std::size_t name : names[id]) {
      fixedLow += 4 + name;
      fixedHigh += 12 + name;
    }
    low += f.shapeSamples(static_cast<Family::ShapeId>(id)) * fixedLow;
    high += f.shapeSamples(static_cast<Family::ShapeId>(id)) * fixedHigh;
  }
  return varintSize(low) == varintSize(high) ? varintSize(low) : 0;
}

}  // namespace

// One pass: each metric's size is known from its label lengths before its
// bytes are written; the family's own length goes into room left before it.
// That room is as large as the length needs when its bounds tell, so the
// family is never moved; otherwise five bytes, and the family moves up over
// what the length did not need.
void encodeProtoDelimited(const Family& f, std::string& out) {
  constexpr std::size_t varintRoom = 10;
  const std::size_t start = out.size();
  // Per set of label names: the bytes of each label's name field, and the
  // name field itself written once, together with the value's tag that
  // follows it in every label.
  std::vector<std::vector<std::size_t>> nameFields(f.shapeCount());
  std::vector<std::vector<std::string>> namedPairs(f.shapeCount());
  for (std::size_t id = 0; id < nameFields.size(); ++id) {
    for (const std::string& n : f.shapeNames(static_cast<Family::ShapeId>(id))) {
      nameFields[id].push_back(bytesFieldSize(n.size()));
      std::string pair(bytesFieldSize(n.size()) + 1, '\0');
      *putBytesField(pair.data(), pairName, n) = pairValue;
      namedPairs[id].push_back(std::move(pair));
    }
  }
  const std::size_t known = lengthPrefixSize(f, nameFields);
  const std::size_t lengthRoom = known != 0 ? known : 5;  // a varint of up to 35 bits
  const char valueTag = f.type() == ValueType::Counter ? metricCounter : metricGauge;

  {
    Writer w(out);
    char* p = w.room(lengthRoom + 2 * varintRoom + f.name().size() + f.help().size() + 4);
    p += lengthRoom;
    p = putBytesField(p, familyName, f.name());
    p = putBytesField(p, familyHelp, f.help());
    *p++ = familyType;
    *p++ = static_cast<char>(f.type() == ValueType::Counter ? 0 : 1);
    w.wrote(p);
    for (std::size_t i = 0; i < f.size(); ++i) {
      f.prefetchAhead(i);
      Family::SampleView s = f.sample(i);
      const std::vector<std::size_t>& names = nameFields[s.shape()];
      const std::vector<std::string>& pairs = namedPairs[s.shape()];
      const std::size_t labels = s.labelCount();
      std::size_t size = bytesFieldSize(valueMessageSize);
      for (std::size_t k = 0; k < labels; ++k) {
        size += bytesFieldSize(names[k] + bytesFieldSize(s.labelValue(k).size()));
      }
      p = w.room(1 + varintRoom + size);
      *p++ = familyMetric;
      p = putVarint(p, size);
      for (std::size_t k = 0; k < labels; ++k) {
        *p++ = metricLabel;
        const std::string_view value = s.labelValue(k);
        p = putVarint(p, names[k] + bytesFieldSize(value.size()));
        p = put(p, pairs[k]);
        p = putVarint(p, value.size());
        p = put(p, value);
      }
      *p++ = valueTag;
      p = putVarint(p, valueMessageSize);
      *p++ = valueDouble;
      p = putDouble(p, s.value());
      w.wrote(p);
    }
  }  // the writer cuts the room it did not fill
  const std::size_t size = out.size() - start - lengthRoom;
  const std::size_t need = varintSize(size);
  // More than the bounds told cannot be; made room for all the same.
  if (need > lengthRoom) out.insert(start, need - lengthRoom, '\0');
  const std::size_t unused = need > lengthRoom ? 0 : lengthRoom - need;
  putVarint(out.data() + start + unused, size);
  if (unused != 0) out.erase(start, unused);
}

void encodeProtoText(const Family& f, bool multiline, std::string& out) {
  TextWriter w(multiline, out);
  w.field("name", [&] { appendQuoted(f.name(), out); });
  w.field("help", [&] { appendQuoted(f.help(), out); });
  w.field("type", [&] { out += f.type() == ValueType::Counter ? "COUNTER" : "GAUGE"; });
  for (std::size_t i = 0; i < f.size(); ++i) {
    const Family::SampleView s = f.sample(i);
    w.open("metric");
    for (std::size_t k = 0; k < s.labelCount(); ++k) {
      w.open("label");
      w.field("name", [&] { appendQuoted(s.labelName(k), out); });
      w.field("value", [&] { appendQuoted(s.labelValue(k), out); });
      w.close();
    }
    w.open(f.type() == ValueType::Counter ? "counter" : "gauge");
    w.field("value", [&] { appendTextDouble(s.value(), out); });
    w.close();
    w.close();
  }
  w.end();
}

}  // namespace tessellon::metrics::detail
