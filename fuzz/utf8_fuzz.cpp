// The UTF-8 check of the metrics layer, the logger's decoder, and the repair
// of label values read from the database: the repair's output is always valid,
// repairing twice changes nothing, valid text is left alone, and the two
// decoders agree on what is valid.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/log/utf8.h"
#include "platform/metrics/utf8.h"

namespace {

using tessellon::fuzz::check;

bool validByDecoder(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto rune = tessellon::log::detail::decodeRune(text, at);
    if (!rune.valid) return false;
    check(rune.width >= 1 && at + rune.width <= text.size(), "a rune lies inside the text", text);
    std::string again;
    tessellon::log::detail::appendUtf8(again, rune.value);
    check(again == text.substr(at, rune.width), "a decoded rune encodes to the same bytes", text);
    at += rune.width;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool valid = tessellon::metrics::isValidUtf8(text);
  check(valid == validByDecoder(text), "the metrics check and the log decoder agree", text);

  const std::string repaired = tessellon::metrics::repairUtf8(text);
  check(tessellon::metrics::isValidUtf8(repaired), "the repair's output is valid", text);
  check(tessellon::metrics::repairUtf8(repaired) == repaired, "repairing twice changes nothing",
        text);
  if (valid) check(repaired == text, "valid text is left alone", text);
  check(repaired.size() <= 3 * text.size(), "at most one replacement per byte", text);
  return 0;
}
