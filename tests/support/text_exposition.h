#pragma once

// Reads the samples of a text-format (0.0.4) response back, so tests can
// compare what the binary served with what a client made of it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessellon::testing {

struct TextSample {
  std::string name;
  std::map<std::string, std::string> labels;  // values unescaped
  double value = 0;

  // The identity of the series, as seriesOf gives it.
  std::string series() const;
};

// Every sample line of the body; nothing when a line does not parse.
std::optional<std::vector<TextSample>> parseTextExposition(std::string_view body);

// The series identity of a name and label set; labels with an empty value
// are left out, as Prometheus stores none.
std::string seriesOf(std::string_view name, const std::map<std::string, std::string>& labels);

}  // namespace tessellon::testing
