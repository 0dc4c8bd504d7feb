#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/metrics/bytes.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/encode_detail.h"

namespace tessellon::metrics::detail {
namespace {

const char* escapeOf(char c, bool quote) {
  return c == '\\' ? "\\\\" : c == '\n' ? "\\n" : quote && c == '"' ? "\\\"" : nullptr;
}

// How far text runs without a byte to escape: eight bytes at a time, then
// one by one.
std::size_t plainRun(std::string_view text, bool quote) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (holdsByte(word, '\\') || holdsByte(word, '\n') || (quote && holdsByte(word, '"'))) break;
  }
  while (i < text.size() && escapeOf(text[i], quote) == nullptr) ++i;
  return i;
}

// Escapes backslash and line feed, and the double quote too in label values,
// at p, which has room for twice the text. Most texts need no escape and are
// copied whole.
char* putEscaped(char* p, std::string_view text, bool quote) {
  std::size_t plain = plainRun(text, quote);
  p = put(p, text.substr(0, plain));
  for (std::size_t i = plain; i < text.size(); ++i) {
    const char* escape = escapeOf(text[i], quote);
    if (escape == nullptr) {
      *p++ = text[i];
    } else {
      *p++ = escape[0];
      *p++ = escape[1];
    }
  }
  return p;
}

// The bytes of text once escaped.
std::size_t escapedSize(std::string_view text, bool quote) {
  std::size_t size = text.size();
  for (char c : text) size += escapeOf(c, quote) == nullptr ? 0 : 1;
  return size;
}

// What goes before each label value of a label set: {a=" then ",b=" ...
std::vector<std::string> labelPrefixes(std::span<const std::string> names) {
  std::vector<std::string> prefixes;
  for (std::size_t k = 0; k < names.size(); ++k) {
    prefixes.push_back((k == 0 ? "{" : "\",") + names[k] + "=\"");
  }
  return prefixes;
}

}  // namespace

void encodeText(const Family& family, Writer& w) {
  const std::string& name = family.name();
  char* p = w.room(2 * name.size() + 2 * family.help().size() + 32);
  p = put(p, "# HELP ");
  p = put(p, name);
  *p++ = ' ';
  p = putEscaped(p, family.help(), false);
  p = put(p, "\n# TYPE ");
  p = put(p, name);
  p = put(p, family.type() == ValueType::Counter ? " counter\n" : " gauge\n");
  w.wrote(p);

  struct Shape {
    std::vector<std::string> prefixes;
    std::size_t bytes = 0;  // of the prefixes
  };
  std::vector<Shape> shapes(family.shapeCount());
  for (std::size_t id = 0; id < shapes.size(); ++id) {
    shapes[id].prefixes = labelPrefixes(family.shapeNames(static_cast<Family::ShapeId>(id)));
    for (const std::string& p : shapes[id].prefixes) shapes[id].bytes += p.size();
  }
  for (std::size_t i = 0; i < family.size(); ++i) {
    family.prefetchAhead(i);
    Family::SampleView sample = family.sample(i);
    const Shape& shape = shapes[sample.shape()];
    // Escaping at most doubles a value; "\"} ", the value and the line feed.
    p = w.room(name.size() + shape.bytes + 2 * sample.labelValueBytes() + 4 + maxValueText);
    p = put(p, name);
    const bool escapes = sample.escapes();
    for (std::size_t k = 0; k < shape.prefixes.size(); ++k) {
      p = put(p, shape.prefixes[k]);
      const std::string_view value = sample.labelValue(k);
      if (escapes) {
        p = putEscaped(p, value, true);
      } else {
        copyBytes(p, value.data(), value.size());
        p += value.size();
      }
    }
    p = put(p, shape.prefixes.empty() ? " " : "\"} ");
    p = writeValue(sample.value(), p);
    *p++ = '\n';
    w.wrote(p);
  }
}

std::size_t textSize(const Family& family) {
  if (family.empty()) return 0;
  const std::size_t name = family.name().size();
  // "# HELP name help\n# TYPE name gauge\n"
  std::size_t size = 7 + name + 1 + escapedSize(family.help(), false) + 8 + name +
                     (family.type() == ValueType::Counter ? 9 : 7);
  // Per sample: the name, the prefixes, "\"} " (" " without labels), the line feed.
  for (std::size_t id = 0; id < family.shapeCount(); ++id) {
    std::size_t line = name + 1;
    const auto names = family.shapeNames(static_cast<Family::ShapeId>(id));
    // The prefixes {a=" and ",b=" (as labelPrefixes makes them), counted
    // without being made.
    for (std::size_t k = 0; k < names.size(); ++k) line += (k == 0 ? 1 : 2) + names[k].size() + 2;
    line += names.empty() ? 1 : 3;
    size += family.shapeSamples(static_cast<Family::ShapeId>(id)) * line;
  }
  size += family.labelValueBytes();
  char value[maxValueText];
  for (std::size_t i = 0; i < family.size(); ++i) {
    family.prefetchAhead(i);
    const Family::SampleView sample = family.sample(i);
    size += static_cast<std::size_t>(writeValue(sample.value(), value) - value);
    if (!sample.escapes()) continue;
    for (std::size_t k = 0; k < sample.labelCount(); ++k) {
      const std::string_view v = sample.labelValue(k);
      size += escapedSize(v, true) - v.size();
    }
  }
  return size;
}

}  // namespace tessellon::metrics::detail
