#include "platform/exposition/scrape_timeout.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/log/log.h"

namespace tessellon::http {
namespace {

// Seconds with up to six decimals, trailing zeros dropped: "9.75s", "0.05s".
std::string secondsText(double seconds) {
  // Past 1e300 the scaling alone would overflow to infinity; such a value
  // has no decimals left to round anyway.
  const double rounded = std::abs(seconds) < 1e15 ? std::round(seconds * 1e6) / 1e6 : seconds;
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, rounded);
  if (ec != std::errc()) return "?s";
  return std::string(text, end) + "s";
}

// Far beyond any scrape, and small enough for the clock's arithmetic.
constexpr double kLongestBudget = 1e9;

// The header's seconds less the offset, or a tenth of them when the offset
// leaves no time.
double budgetFor(double timeout, std::chrono::duration<double> offset) {
  double budget = timeout - offset.count();
  return budget > 0 ? budget : timeout / 10;
}

std::chrono::steady_clock::time_point deadlineAt(const Request& request, double budget) {
  const std::chrono::duration<double> clamped(std::min(budget, kLongestBudget));
  return request.arrival + std::chrono::duration_cast<std::chrono::steady_clock::duration>(clamped);
}

}  // namespace

std::optional<double> parseTimeoutSeconds(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

std::optional<Deadline> scrapeDeadline(const Request& request,
                                       std::chrono::duration<double> offset) {
  if (!request.hasHeader(scrapeTimeoutHeader)) return std::nullopt;
  const std::string value = request.header(scrapeTimeoutHeader);
  const std::optional<double> timeout = parseTimeoutSeconds(value);
  if (!timeout) {
    log::debug("ignoring " + std::string(scrapeTimeoutHeader) + " \"" + value +
               "\": not a positive finite number of seconds");
    return std::nullopt;
  }
  const double budget = budgetFor(*timeout, offset);
  return Deadline{deadlineAt(request, budget),
                  "scrape deadline of " + secondsText(budget) + " exceeded"};
}

std::optional<std::chrono::steady_clock::time_point> scrapeDeadlineAt(
    const Request& request, std::chrono::duration<double> offset) {
  const std::optional<double> timeout = parseTimeoutSeconds(request.header(scrapeTimeoutHeader));
  if (!timeout) return std::nullopt;
  return deadlineAt(request, budgetFor(*timeout, offset));
}

}  // namespace tessellon::http
