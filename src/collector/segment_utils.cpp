#include "collector/segment_utils.h"

namespace tessellon::collector {

const CodeMap sgStatus{{"u", 1}, {"d", 0}};
const CodeMap sgRole{{"p", 1}, {"m", 2}};
const CodeMap sgMode{{"s", 1}, {"r", 2}, {"c", 3}, {"n", 4}};

namespace {

double lookup(const CodeMap& map, std::string_view code, double otherwise) {
  // The codes are single letters: lower-cased on the stack. A longer text is
  // no code of the map.
  char lower[8];
  if (code.size() > sizeof lower) return otherwise;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Compared byte by byte: a call to memcmp costs more than a code is long.
  for (const auto& [known, number] : map) {
    bool same = known.size() == code.size();
    for (std::size_t i = 0; same && i < code.size(); ++i) same = known[i] == lower[i];
    if (same) return number;
  }
  return otherwise;
}

}  // namespace

double getStatus(std::string_view code) {
  return lookup(sgStatus, code, 0);
}
double getRole(std::string_view code) {
  return lookup(sgRole, code, 2);
}
double getMode(std::string_view code) {
  return lookup(sgMode, code, 4);
}

}  // namespace tessellon::collector
