#include "collector/segment_utils.h"

namespace tessellon::collector {

const CodeMap sgStatus{{"u", 1}, {"d", 0}};
const CodeMap sgRole{{"p", 1}, {"m", 2}};
const CodeMap sgMode{{"s", 1}, {"r", 2}, {"c", 3}, {"n", 4}};

namespace {

double lookup(const CodeMap& map, std::string_view code, double otherwise) {
  std::string lower(code);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = map.find(lower);
  return it == map.end() ? otherwise : it->second;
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
