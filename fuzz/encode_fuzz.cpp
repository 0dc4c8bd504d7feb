// The exposition encoders fed with generated families: label names from a
// small set, label values and help texts of arbitrary bytes, any double. The
// family's de-duplication and order are checked against a plain model, and a
// small decoder per format reads the output back to the same samples.

#include <fuzzer/FuzzedDataProvider.h>
#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/family.h"
#include "platform/metrics/gzip.h"

namespace {

using namespace tessellon::metrics;
using tessellon::fuzz::check;
using tessellon::fuzz::fail;

// What a decoder reads back for one sample. Labels keep the order of the output, which checkSame
// compares position by position, so an encoder that reorders them fails.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;  // sorted by name
  double value = 0;
};

struct Decoded {
  std::string name, help;
  ValueType type = ValueType::Gauge;
  std::vector<Sample> samples;
};

// Any NaN equals any other, since the text formats write a single word for all of them. Other
// values must agree in every bit, except that 0 and -0 count as equal unless zeroSigned is set.
bool sameValue(double a, double b, bool zeroSigned) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (!zeroSigned && a == 0 && b == 0) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The format text is the message of every check, so a failure names the format and prints the
// whole output. The sample counts are compared before the loop, which then indexes both sides with
// the same i.
void checkSame(const Family& family, const Decoded& decoded, bool zeroSigned, const char* format,
               std::string_view output) {
  check(decoded.name == family.name(), format, output);
  check(decoded.help == family.help(), format, output);
  check(decoded.type == family.type(), format, output);
  check(decoded.samples.size() == family.size(), format, output);
  for (std::size_t i = 0; i < family.size(); ++i) {
    const Family::SampleView s = family.sample(i);
    const Sample& d = decoded.samples[i];
    check(d.labels.size() == s.labelCount(), format, output);
    for (std::size_t k = 0; k < s.labelCount(); ++k) {
      check(d.labels[k].first == s.labelName(k) && d.labels[k].second == s.labelValue(k), format,
            output);
    }
    check(sameValue(d.value, s.value(), zeroSigned), format, output);
  }
}

// --- text 0.0.4 -----------------------------------------------------------

struct Cursor {
  // A reading position over the text output. A mismatch aborts through fail, so the decoder needs
  // no error path of its own.
  std::string_view text;
  std::size_t at = 0;

  bool more() const { return at < text.size(); }
  // Gives NUL at the end of the text, so take() of a real character simply fails there.
  char peek() const { return more() ? text[at] : '\0'; }
  void expect(std::string_view word) {
    if (text.substr(at, word.size()) != word) fail("expected text in the output", text.substr(at));
    at += word.size();
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++at;
    return true;
  }
  // Returns the part before c and steps past c itself, so the caller does not expect the separator
  // again.
  std::string_view until(char c) {
    const std::size_t end = text.find(c, at);
    if (end == std::string_view::npos) fail("unterminated", text.substr(at));
    std::string_view part = text.substr(at, end - at);
    at = end + 1;
    return part;
  }
};

// Reads up to (not including) the unescaped stop byte.
std::string unescapeText(Cursor& c, char stop, bool quotes) {
  // The stop byte is consumed but left out of the result. Help texts stop at a line feed and may
  // hold bare quotes; label values stop at a quote, pass quotes as true and must escape them. A
  // raw line feed inside a label value is refused, as it would break the line.
  std::string out;
  while (true) {
    if (!c.more()) fail("text ends inside an escaped value", c.text);
    const char ch = c.text[c.at++];
    if (ch == stop) return out;
    if (ch != '\\') {
      check(ch != '\n' && (!quotes || ch != '"'), "raw line feed or quote inside a value", c.text);
      out += ch;
      continue;
    }
    const char e = c.text[c.at++];
    if (e == '\\') {
      out += '\\';
    } else if (e == 'n') {
      out += '\n';
    } else if (quotes && e == '"') {
      out += '"';
    } else {
      fail("unknown escape in the text format", c.text.substr(c.at - 2));
    }
  }
}

// The three special words are matched exactly; another spelling such as "inf" fails the character
// check, although strtod would accept it. The result is later compared bit for bit, so the encoder
// has to write enough digits to restore the double.
double textValue(std::string_view word) {
  if (word == "+Inf") return INFINITY;
  if (word == "-Inf") return -INFINITY;
  if (word == "NaN") return NAN;
  check(!word.empty() && word.find_first_not_of("0123456789.e+-") == std::string_view::npos,
        "a value is a decimal", word);
  return std::strtod(std::string(word).c_str(), nullptr);
}

// Strict about order and spacing: HELP, then TYPE, then the sample lines, each beginning with the
// family's name. An empty help text still needs the space after the name.
Decoded decodeText(std::string_view out) {
  Decoded d;
  Cursor c{out};
  c.expect("# HELP ");
  d.name = std::string(c.until(' '));
  d.help = unescapeText(c, '\n', false);
  c.expect("# TYPE " + d.name + " ");
  const std::string_view type = c.until('\n');
  check(type == "gauge" || type == "counter", "a known type", type);
  d.type = type == "counter" ? ValueType::Counter : ValueType::Gauge;
  while (c.more()) {
    c.expect(d.name);
    Sample s;
    // Braces appear only around at least one label, so "{}" fails. Values are read up to their
    // closing quote, which lets them hold commas, braces and spaces without ending the list early.
    if (c.take('{')) {
      do {
        std::string name(c.until('='));
        c.expect("\"");
        s.labels.emplace_back(std::move(name), unescapeText(c, '"', true));
      } while (c.take(','));
      c.expect("}");
    }
    c.expect(" ");
    s.value = textValue(c.until('\n'));
    d.samples.push_back(std::move(s));
  }
  return d;
}

// --- delimited protobuf ---------------------------------------------------

struct Wire {
  // A reader of the protobuf wire format. Submessages are read by a second Wire over the bytes of
  // the first, so an inner length cannot reach past its own message.
  std::string_view bytes;
  std::size_t at = 0;

  bool more() const { return at < bytes.size(); }
  // Seven bits per byte, lowest group first, with the top bit meaning that more follow: 0xAC 0x02
  // is 0x2C + (2 << 7) = 300. Shifts 0 to 63 in steps of 7 allow ten bytes.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      check(more(), "varint runs past the end", bytes);
      const auto b = static_cast<unsigned char>(bytes[at++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
    fail("varint longer than ten bytes", bytes);
  }
  std::string_view take(std::uint64_t n) {
    // Compared with what is left rather than as at + n, which a huge length could wrap round.
    check(n <= bytes.size() - at, "a length runs past the end", bytes);
    std::string_view part = bytes.substr(at, n);
    at += n;
    return part;
  }
  double fixed64() {
    std::uint64_t bits = 0;
    std::memcpy(&bits, take(8).data(), 8);  // little end on x86
    return std::bit_cast<double>(bits);
  }
};

double protoValue(std::string_view message) {
  Wire w{message};
  // A tag is the field number shifted left by 3, with the wire type in the low bits: 1 for 64-bit,
  // 2 for length-prefixed, 0 for a varint. Field 1 as 64-bit is therefore 9.
  check(w.varint() == (1 << 3 | 1), "Gauge/Counter value is field 1, 64-bit", message);
  double value = w.fixed64();
  check(!w.more(), "nothing after the value", message);
  return value;
}

// Reads the length prefix, then the fields by tag, and fails on an unknown one. Name and help may
// come anywhere, but a counter's type has to precede its metrics, because each metric's value
// message is checked against the type read so far.
Decoded decodeProto(std::string_view out) {
  Wire outer{out};
  Wire w{outer.take(outer.varint())};
  check(!outer.more(), "one family is one delimited message", out);
  Decoded d;
  bool typeSeen = false;
  while (w.more()) {
    const std::uint64_t tag = w.varint();
    if (tag == (1 << 3 | 2)) {
      d.name = std::string(w.take(w.varint()));
    } else if (tag == (2 << 3 | 2)) {
      d.help = std::string(w.take(w.varint()));
    } else if (tag == (3 << 3 | 0)) {
      const std::uint64_t type = w.varint();
      check(type <= 1, "COUNTER or GAUGE", out);
      d.type = type == 0 ? ValueType::Counter : ValueType::Gauge;
      // COUNTER is 0, the value an encoder might drop as a default, so the presence of the field
      // is recorded apart from its value.
      typeSeen = true;
    } else if (tag == (4 << 3 | 2)) {
      Wire m{w.take(w.varint())};
      Sample s;
      bool valueSeen = false;
      while (m.more()) {
        const std::uint64_t field = m.varint();
        if (field == (1 << 3 | 2)) {
          Wire p{m.take(m.varint())};
          check(p.varint() == (1 << 3 | 2), "LabelPair name first", out);
          std::string name(p.take(p.varint()));
          check(p.varint() == (2 << 3 | 2), "LabelPair value second", out);
          s.labels.emplace_back(std::move(name), std::string(p.take(p.varint())));
          check(!p.more(), "nothing else in a LabelPair", out);
        } else if (field == (2 << 3 | 2) || field == (3 << 3 | 2)) {
          // Field 2 of a Metric holds a gauge and field 3 a counter, so both sides of the
          // comparison are true for a counter and false for a gauge.
          check((field == (3 << 3 | 2)) == (d.type == ValueType::Counter),
                "the value message matches the type", out);
          s.value = protoValue(m.take(m.varint()));
          valueSeen = true;
        } else {
          fail("unknown Metric field", out);
        }
      }
      check(valueSeen, "every Metric has its value", out);
      d.samples.push_back(std::move(s));
    } else {
      fail("unknown MetricFamily field", out);
    }
  }
  check(typeSeen, "the type is written even when 0", out);
  return d;
}

// --- protobuf text format (multi-line and compact) ------------------------

struct Tokens {
  // Splits protobuf text into words, punctuation and strings. Blanks between tokens are skipped,
  // so one decoder reads the multi-line and the compact form; inside quotes they are kept.
  std::string_view text;
  std::size_t at = 0;

  void blanks() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
  }
  bool end() {
    blanks();
    return at == text.size();
  }
  std::string_view word() {
    blanks();
    std::size_t start = at;
    while (at < text.size() &&
           std::string_view(" \n{}:\"").find(text[at]) == std::string_view::npos) {
      ++at;
    }
    // Rejects an empty word, which a brace, colon or quote in place of a name would give.
    check(at > start, "a word", text.substr(start));
    return text.substr(start, at - start);
  }
  void punct(char c) {
    blanks();
    check(at < text.size() && text[at] == c, "expected punctuation", text.substr(at));
    ++at;
  }
  bool peek(char c) {
    blanks();
    return at < text.size() && text[at] == c;
  }
  std::string quoted() {
    punct('"');
    std::string out;
    while (true) {
      check(at < text.size(), "unterminated string", text);
      const char c = text[at++];
      if (c == '"') return out;
      // A line feed within a string has to be escaped; this is also what lets the compact form
      // stay on one line.
      check(c != '\n', "raw line feed in a string", text);
      if (c != '\\') {
        out += c;
        continue;
      }
      check(at < text.size(), "escape at the end", text);
      const char e = text[at++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        // Takes exactly two digits, so a hex digit that follows is plain text: \x41B reads as
        // "AB".
        case 'x': {
          check(at + 2 <= text.size(), "\\x and two digits", text);
          out += static_cast<char>(std::stoi(std::string(text.substr(at, 2)), nullptr, 16));
          at += 2;
          break;
        }
        default:
          fail("unknown escape in the protobuf text format", text.substr(at - 2));
      }
    }
  }
};

// This format spells its special values in lower case; finite numbers follow the same rules as in
// the exposition text.
double protoTextValue(std::string_view word) {
  if (word == "nan") return NAN;
  if (word == "inf") return INFINITY;
  if (word == "-inf") return -INFINITY;
  return textValue(word);
}

// Name, help and type are required in this order, even when the help is empty. Each metric then
// holds its labels followed by one value message.
Decoded decodeProtoText(std::string_view out) {
  Tokens t{out};
  Decoded d;
  auto field = [&](std::string_view name) {
    check(t.word() == name, "expected field name", out);
    t.punct(':');
  };
  field("name");
  d.name = t.quoted();
  field("help");
  d.help = t.quoted();
  field("type");
  const std::string_view type = t.word();
  check(type == "COUNTER" || type == "GAUGE", "a known type", out);
  d.type = type == "COUNTER" ? ValueType::Counter : ValueType::Gauge;
  while (!t.end()) {
    check(t.word() == "metric", "a metric", out);
    t.punct('{');
    Sample s;
    std::string_view next = t.word();
    // Reads one word ahead: a word other than "label" ends the labels and has to name the value
    // message.
    while (next == "label") {
      t.punct('{');
      field("name");
      std::string name = t.quoted();
      field("value");
      s.labels.emplace_back(std::move(name), t.quoted());
      t.punct('}');
      next = t.word();
    }
    check(next == (d.type == ValueType::Counter ? "counter" : "gauge"), "the value's message", out);
    t.punct('{');
    field("value");
    s.value = protoTextValue(t.word());
    // The first brace closes the value message, the second the metric.
    t.punct('}');
    t.punct('}');
    d.samples.push_back(std::move(s));
  }
  check(out.ends_with('\n'), "ends in a line break", out);
  return d;
}

// --- gzip -------------------------------------------------------------------

std::string gunzip(std::string_view packed, std::size_t size) {
  // The size is the length expected. A longer result does not fit the buffer and fails, while a
  // shorter one still counts as success for libdeflate when it can report the length, hence the
  // test of got.
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  check(d != nullptr, "a decompressor");
  std::string out(size, '\0');
  std::size_t got = 0;
  const auto result =
      libdeflate_gzip_decompress(d, packed.data(), packed.size(), out.data(), out.size(), &got);
  libdeflate_free_decompressor(d);
  check(result == LIBDEFLATE_SUCCESS && got == size, "one whole gzip member", packed);
  return out;
}

// --- the generated family -------------------------------------------------

std::string metricName(FuzzedDataProvider& input) {
  // Digits are only in the second set, as a metric name may not start with one. Names have 1 to 13
  // characters, and an exhausted input gives "a".
  static constexpr std::string_view first = "abcxyzABZ_:", rest = "abcxyzABZ_:0189";
  std::string name(1, first[input.ConsumeIntegralInRange<std::size_t>(0, first.size() - 1)]);
  for (int n = input.ConsumeIntegralInRange(0, 12); n > 0; --n) {
    name += rest[input.ConsumeIntegralInRange<std::size_t>(0, rest.size() - 1)];
  }
  return name;
}

// Raw bits reach NaN payloads, infinities, subnormals and -0; whole numbers, finite doubles and
// values from 0 to 1 cover what metrics more often carry.
double sampleValue(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
    case 1:
      return static_cast<double>(input.ConsumeIntegral<std::int32_t>());
    case 2:
      return input.ConsumeFloatingPoint<double>();
    default:
      return input.ConsumeProbability<double>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static const std::string_view pool[] = {"_x", "a", "b", "instance", "le", "zz9"};  // sorted
  Family family(metricName(input), input.ConsumeRandomLengthString(64),
                input.ConsumeBool() ? ValueType::Counter : ValueType::Gauge);

  using Key = std::vector<std::pair<std::string, std::string>>;
  // The plain model of the family: the full list of label names and values is the key, and the
  // first value added under it stays.
  std::map<Key, double> model;
  // One slot for each subset of the six names in pool, 2^6 = 64, indexed by the mask.
  std::vector<Family::ShapeId> shapeOf(64, 0);
  std::vector<bool> shapeKnown(64, false);
  const int samples = input.ConsumeIntegralInRange(0, 40);
  for (int i = 0; i < samples && input.remaining_bytes() > 0; ++i) {
    // Bit k selects pool[k], so 5 (binary 101) picks "_x" and "b". Walking the bits upwards over a
    // sorted pool gives sorted names; mask 0 is a sample without labels.
    const auto mask = input.ConsumeIntegralInRange<unsigned>(0, 63);
    std::vector<std::string_view> names;
    for (unsigned k = 0; k < 6; ++k) {
      if (mask & (1u << k)) names.push_back(pool[k]);
    }
    const Family::ShapeId shape = family.shape(names);
    if (shapeKnown[mask]) check(shape == shapeOf[mask], "the same names get the same shape");
    shapeOf[mask] = shape;
    shapeKnown[mask] = true;

    std::vector<std::string> values;
    // Often a value of an earlier sample, so repeats and ties happen.
    for (std::size_t k = 0; k < names.size(); ++k) {
      values.push_back(input.ConsumeBool() ? std::string(1, input.ConsumeIntegralInRange('a', 'c'))
                                           : input.ConsumeRandomLengthString(24));
    }
    // Made only once values is complete: a push_back that grew the vector could move the strings
    // and leave earlier views dangling.
    std::vector<std::string_view> views(values.begin(), values.end());
    const double value = sampleValue(input);
    Key key;
    for (std::size_t k = 0; k < names.size(); ++k) key.emplace_back(names[k], values[k]);
    // Asked before add, so both sides judge the same state. A repeat with a different value must
    // be refused and leave the first value in place, which the lookup after the sort confirms.
    const bool fresh = !model.contains(key);
    check(family.add(shape, views, value) == fresh, "add refuses exactly the repeats");
    if (fresh) model[key] = value;
  }
  family.sort();
  check(family.size() == model.size(), "every unique sample is kept");

  // Fewer labels first, then the values byte-wise in the order of the names.
  for (std::size_t i = 0; i + 1 < family.size(); ++i) {
    // The loop's i + 1 < size() also covers an empty family, where size() - 1 would wrap round.
    const Family::SampleView a = family.sample(i), b = family.sample(i + 1);
    if (a.labelCount() != b.labelCount()) {
      check(a.labelCount() < b.labelCount(), "fewer labels first");
      continue;
    }
    for (std::size_t k = 0; k < a.labelCount(); ++k) {
      // The first differing value decides, and it has to be the smaller one in a. Samples with
      // different label names but equal values, such as a="x" and b="x", are a tie, and either
      // order passes.
      const int order = a.labelValue(k).compare(b.labelValue(k));
      if (order < 0) break;
      check(order == 0, "label values in byte order", a.labelValue(k));
    }
  }
  for (std::size_t i = 0; i < family.size(); ++i) {
    const Family::SampleView s = family.sample(i);
    Key key;
    for (std::size_t k = 0; k < s.labelCount(); ++k) {
      key.emplace_back(s.labelName(k), s.labelValue(k));
    }
    auto it = model.find(key);
    // Compared with the sign of zero, since nothing has been encoded yet and the family should
    // hold the very value it was given.
    check(it != model.end() && sameValue(it->second, s.value(), true), "a sample as it was added");
  }

  std::string text, proto, protoText, compact;
  encode(Format::Text, family, text);
  encode(Format::ProtoDelimited, family, proto);
  encode(Format::ProtoText, family, protoText);
  encode(Format::ProtoCompactText, family, compact);
  // Returns before the decoders, which require at least a family name, and before the size() - 1
  // below, which needs a non-empty text.
  if (family.empty()) {
    check(text.empty() && proto.empty() && protoText.empty() && compact.empty(),
          "an empty family writes nothing");
    return 0;
  }
  checkSame(family, decodeText(text), false, "the text format reads back", text);
  // Only this format is held to the sign of zero, as it carries the raw 64 bits of the double.
  checkSame(family, decodeProto(proto), true, "delimited protobuf reads back", proto);
  checkSame(family, decodeProtoText(protoText), false, "the protobuf text format reads back",
            protoText);
  checkSame(family, decodeProtoText(compact), false, "the compact text format reads back", compact);
  // The first line feed has to be the last byte, so those in help texts and label values must have
  // been escaped.
  check(compact.find('\n') == compact.size() - 1, "compact text is one line", compact);
  check(gunzip(gzip(text), text.size()) == text, "the gzipped body reads back", text);
  return 0;
}
