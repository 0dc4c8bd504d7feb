/*
 * Reads a text-format body line by line into samples and builds a comparable string for a name and
 * label set. parseTextExposition takes the name up to the first brace or blank, hands a label
 * block to parseLabels, which moves the shared index past the closing brace, and reads the rest as
 * a number. The first bad line discards the whole result, so a test cannot mistake part of a body
 * for all of it.
 */
#include "support/text_exposition.h"

#include <cstdlib>
#include <string>

namespace tessellon::testing {
namespace {

// Parses `{a="x",...}` starting at line[i] == '{'; i ends after the '}'.
bool parseLabels(std::string_view line, std::size_t& i, std::map<std::string, std::string>& out) {
  ++i;
  while (i < line.size() && line[i] != '}') {
    const std::size_t eq = line.find('=', i);
    if (eq == std::string_view::npos || eq + 1 >= line.size() || line[eq + 1] != '"') return false;
    std::string name(line.substr(i, eq - i));
    std::string value;
    std::size_t j = eq + 2;
    for (; j < line.size() && line[j] != '"'; ++j) {
      if (line[j] != '\\') {
        value += line[j];
        continue;
      }
      // Steps over the backslash; the loop then steps over the escaped character, so \" does not
      // end the value.
      if (++j >= line.size()) return false;
      switch (line[j]) {
        case 'n':
          value += '\n';
          break;
        case '\\':
        case '"':
          value += line[j];
          break;
        default:
          return false;
      }
    }
    if (j >= line.size()) return false;
    // emplace keeps the first value when a label name is repeated.
    out.emplace(std::move(name), std::move(value));
    i = j + 1;
    if (i < line.size() && line[i] == ',') ++i;
  }
  if (i >= line.size()) return false;
  ++i;
  return true;
}

}  // namespace

std::string seriesOf(std::string_view name, const std::map<std::string, std::string>& labels) {
  std::string out(name);
  out += '{';
  bool first = true;
  // The map iterates in name order, so equal label sets give equal strings: up with a="x" and an
  // empty b gives up{a="x"}.
  for (const auto& [label, value] : labels) {
    if (value.empty()) continue;
    if (!first) out += ',';
    first = false;
    out += label + "=\"" + value + "\"";
  }
  return out + '}';
}

std::string TextSample::series() const {
  return seriesOf(name, labels);
}

std::optional<std::vector<TextSample>> parseTextExposition(std::string_view body) {
  std::vector<TextSample> samples;
  while (!body.empty()) {
    const std::size_t nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;

    TextSample sample;
    std::size_t i = line.find_first_of("{ ");
    if (i == std::string_view::npos) return std::nullopt;
    sample.name = std::string(line.substr(0, i));
    if (line[i] == '{' && !parseLabels(line, i, sample.labels)) return std::nullopt;
    if (i >= line.size() || line[i] != ' ') return std::nullopt;
    const std::string value(line.substr(i + 1));
    char* end = nullptr;
    sample.value = std::strtod(value.c_str(), &end);
    // The number must fill the rest of the line, so a trailing timestamp is refused.
    if (end == value.c_str() || *end != '\0') return std::nullopt;
    samples.push_back(std::move(sample));
  }
  return samples;
}

}  // namespace tessellon::testing
