// The scrape timeout header: arbitrary values give no deadline or one that
// lies between the request's arrival and the moment the client gives up;
// numbers written the usual ways read back.

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/exposition/scrape_timeout.h"

namespace {

using namespace tessellon::http;
using tessellon::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const double number = std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
  const double offset = input.ConsumeFloatingPointInRange<double>(0, 10);
  const std::string text = input.ConsumeRemainingBytesAsString();

  if (auto seconds = parseTimeoutSeconds(text)) {
    check(std::isfinite(*seconds) && *seconds > 0, "a positive finite number", text);
  }
  if (std::isfinite(number) && number > 0) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
    const std::string written(buf, end);
    for (const std::string& form : {written, " " + written + "\t", "+" + written}) {
      check(parseTimeoutSeconds(form) == number, "a number reads back", form);
    }
  }

  Request request;
  request.headers.emplace_back(std::string(scrapeTimeoutHeader), text);
  const auto deadline = scrapeDeadline(request, std::chrono::duration<double>(offset));
  check(deadline.has_value() == parseTimeoutSeconds(text).has_value(),
        "a deadline exactly for a valid header", text);
  if (deadline) {
    const double timeout = *parseTimeoutSeconds(text);
    // An offset just short of the timeout leaves less than the clock's tick.
    check(deadline->at >= request.arrival, "the deadline is not before the arrival", text);
    check(deadline->at - request.arrival <=
              std::chrono::duration<double>(std::min(timeout, 1e9)) + std::chrono::microseconds(1),
          "no later than the client gives up", text);
    check(deadline->exceeded.starts_with("scrape deadline of ") &&
              deadline->exceeded.ends_with("s exceeded"),
          "the error names the deadline", deadline->exceeded);
  }
  return 0;
}
