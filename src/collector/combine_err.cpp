/*
 * Builds one text from a list of optional errors, with an empty text standing for "no error", so
 * callers can report several failed steps at once.
 */
#include "collector/combine_err.h"

namespace tessellon::collector {

MaybeError combineErr(const std::vector<MaybeError>& errs) {
  std::string text;
  for (const auto& err : errs) {
    if (!err || err->message.empty()) continue;
    if (!text.empty()) text += "; ";
    text += err->message;
  }
  if (text.empty()) return std::nullopt;
  return Error{std::move(text)};
}

}  // namespace tessellon::collector
