/*
 * Builds the answer body for a failed gathering: one error is printed bare, several get a count
 * line and bullets, an empty list just the heading.
 */
#include "platform/metrics/gather_error_text.h"

namespace tessellon::metrics {

std::string gatherErrorText(const std::vector<Error>& errors) {
  std::string out = "An error has occurred while serving metrics:\n\n";
  if (errors.size() == 1) {
    out += errors.front().message;
  } else if (!errors.empty()) {
    out += std::to_string(errors.size()) + " error(s) occurred:";
    for (const Error& e : errors) {
      out += "\n* ";
      out += e.message;
    }
  }
  out += '\n';
  return out;
}

}  // namespace tessellon::metrics
