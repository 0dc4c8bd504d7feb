#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/metrics/encode.h"
#include "platform/metrics/encode_detail.h"

namespace tessellon::metrics::detail {
namespace {

// Whether any of the eight bytes of word equals c.
bool holdsByte(std::uint64_t word, unsigned char c) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  std::uint64_t x = word ^ (ones * c);
  return ((x - ones) & ~x & highs) != 0;
}

// Escapes backslash and line feed, and the double quote too in label values.
// Most texts need no escape: they are scanned eight bytes at a time and
// appended whole.
void appendEscaped(std::string_view text, bool quote, std::string& out) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (holdsByte(word, '\\') || holdsByte(word, '\n') || (quote && holdsByte(word, '"'))) break;
  }
  std::size_t plain = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    const char* escape = c == '\\'           ? "\\\\"
                         : c == '\n'         ? "\\n"
                         : quote && c == '"' ? "\\\""
                                             : nullptr;
    if (escape == nullptr) continue;
    out.append(text.data() + plain, i - plain);
    out += escape;
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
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

void encodeText(const Family& family, std::string& out) {
  const std::string& name = family.name();
  out += "# HELP ";
  out += name;
  out += ' ';
  appendEscaped(family.help(), false, out);
  out += "\n# TYPE ";
  out += name;
  out += family.type() == ValueType::Counter ? " counter\n" : " gauge\n";

  std::vector<std::vector<std::string>> prefixes(family.shapeCount());
  for (std::size_t id = 0; id < prefixes.size(); ++id) {
    prefixes[id] = labelPrefixes(family.shapeNames(static_cast<Family::ShapeId>(id)));
  }
  for (std::size_t i = 0; i < family.size(); ++i) {
    family.prefetchAhead(i);
    Family::SampleView sample = family.sample(i);
    std::size_t lineStart = out.size();
    out += name;
    const std::vector<std::string>& before = prefixes[sample.shape()];
    for (std::size_t k = 0; k < before.size(); ++k) {
      out += before[k];
      appendEscaped(sample.labelValue(k), true, out);
    }
    out += before.empty() ? " " : "\"} ";
    appendValue(sample.value(), out);
    out += '\n';
    if (i == 0) {
      // Room for the rest, guessed from the first line, saves the copies of
      // growing a large output step by step.
      std::size_t line = out.size() - lineStart;
      out.reserve(out.size() + line * (family.size() - 1) + line / 8 * family.size());
    }
  }
}

}  // namespace tessellon::metrics::detail
