/*
 * Turns the server's text for one value into a double, an int64 or a point in time, answering
 * nullopt for whatever does not fit instead of throwing. The two number parsers lean on
 * std::from_chars and insist that it used the whole text. parseTime works from left to right on a
 * shrinking view: digits, consume and parseOffset each cut what they matched off its front, so the
 * order of the calls is the grammar. civilDays then turns the date into a day count, from which
 * the seconds and microseconds are built.
 */
#include "platform/sql/convert.h"

#include <charconv>
#include <chrono>
#include <system_error>

namespace tessellon::sql::detail {
namespace {

// std::from_chars takes no leading plus; the server never writes one, but
// hand-written text (SHOW values, text columns) may.
std::string_view withoutPlus(std::string_view text) {
  // The second character is checked so that "+-5" keeps its plus and is refused; stripping it
  // would let "-5" through. A lone "+" also stays and fails in from_chars.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

// Reads exactly `count` digits.
bool digits(std::string_view& text, std::size_t count, int& out) {
  // The view is shortened only on success, but `out` may already be overwritten when a later
  // character fails.
  if (text.size() < count) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  text.remove_prefix(count);
  return true;
}

// Leaves the text alone on a mismatch, so callers can try one character after another, as
// parseTime does with ' ' and 'T'.
bool consume(std::string_view& text, char c) {
  if (text.empty() || text[0] != c) return false;
  text.remove_prefix(1);
  return true;
}

// "+08", "-07", "+05:30", "+00:53:28" (historic local mean time offsets).
std::optional<std::chrono::seconds> parseOffset(std::string_view& text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  // The sign is kept apart from the hours because "-00:30" has hours of 0, which cannot carry it.
  // "-07" gives -25200 seconds and "+00:53:28" gives 3208.
  bool negative = text[0] == '-';
  text.remove_prefix(1);
  int hours = 0, minutes = 0, seconds = 0;
  if (!digits(text, 2, hours) || hours > 15) return std::nullopt;
  if (consume(text, ':')) {
    if (!digits(text, 2, minutes) || minutes > 59) return std::nullopt;
    // A colon must be followed by two digits, so "+05:" is refused. Text after a complete offset
    // is left for the caller to reject.
    if (consume(text, ':') && (!digits(text, 2, seconds) || seconds > 59)) return std::nullopt;
  }
  std::chrono::seconds offset{hours * 3600 + minutes * 60 + seconds};
  return negative ? -offset : offset;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, for
// any year: std::chrono::year ends at 32767, the server's years go on to
// 294276 (H. Hinnant's days_from_civil).
std::optional<std::int64_t> civilDays(std::int64_t y, int m, int d) {
  static constexpr int monthLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is tested first, as it indexes monthLength.
  if (m < 1 || m > 12 || d < 1 || d > monthLength[m - 1] + (m == 2 && leap)) return std::nullopt;
  // Years are counted from March here, which puts the leap day at the end of the year. 1970-01-01
  // becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is
  // 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: year -1 gets era -1 and
  // yoe 399, keeping yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<double> parseFloat(std::string_view text) {
  text = withoutPlus(text);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character it cannot use, so only the comparison of `end`
  // refuses "1.5x".
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  text = withoutPlus(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<Time> parseTime(std::string_view text) {
  using namespace std::chrono;
  std::string_view rest = text;

  bool bc = false;
  // The era mark comes last, after any offset, so it has to go before the parse from the left
  // begins.
  if (rest.size() > 3 && rest.substr(rest.size() - 3) == " BC") {
    bc = true;
    rest.remove_suffix(3);
  }

  // Years have four digits or more.
  std::size_t yearDigits = 0;
  while (yearDigits < rest.size() && rest[yearDigits] >= '0' && rest[yearDigits] <= '9') {
    ++yearDigits;
  }
  // "infinity" has no leading digits and ends here. Six digits at most also keep yearNumber well
  // within an int.
  if (yearDigits < 4 || yearDigits > 6) return std::nullopt;
  int yearNumber = 0, month = 0, day = 0;
  if (!digits(rest, yearDigits, yearNumber)) return std::nullopt;
  if (!consume(rest, '-') || !digits(rest, 2, month) || !consume(rest, '-') ||
      !digits(rest, 2, day)) {
    return std::nullopt;
  }
  if (bc) yearNumber = 1 - yearNumber;  // 1 BC is year 0
  const std::optional<std::int64_t> days = civilDays(yearNumber, month, day);
  if (!days) return std::nullopt;

  // Whole seconds first; microseconds once the offset is known, where the
  // range of the holder can be exceeded.
  std::int64_t secondsOfDay = 0;
  std::int64_t micros = 0;
  std::chrono::seconds offset{0};
  // A date alone counts as midnight UTC; an offset is accepted only after a time.
  if (!rest.empty()) {
    if (!consume(rest, ' ') && !consume(rest, 'T')) return std::nullopt;
    int hh = 0, mm = 0, ss = 0;
    if (!digits(rest, 2, hh) || hh > 23 || !consume(rest, ':') || !digits(rest, 2, mm) || mm > 59 ||
        !consume(rest, ':') || !digits(rest, 2, ss) || ss > 59) {
      return std::nullopt;
    }
    secondsOfDay = hh * 3600 + mm * 60 + ss;
    if (consume(rest, '.')) {
      // Keep microseconds; further digits (not written by the server) are cut.
      int count = 0;
      while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
        if (count < 6) micros = micros * 10 + (rest[0] - '0');
        ++count;
        rest.remove_prefix(1);
      }
      if (count == 0 || count > 9) return std::nullopt;
      // Scales a short fraction up to microseconds: ".5" reads as 5 and is multiplied five times
      // to 500000.
      for (int i = count; i < 6; ++i) micros *= 10;
    }
    if (!rest.empty()) {
      auto parsed = parseOffset(rest);
      if (!parsed || !rest.empty()) return std::nullopt;
      offset = *parsed;
    }
  }

  // Local time minus offset is UTC: 17:32:08+08 is 63128 - 28800 = 34328 seconds, or 09:32:08.
  const std::int64_t seconds = *days * 86400 + secondsOfDay - offset.count();
  std::int64_t total = 0;
  // Six-digit years can pass the range: year 999999 is about 3.15e13 seconds, too many for int64
  // once in microseconds. The fraction is added before 1970 too: 23:59:59.5 on 1969-12-31 is
  // -1000000 + 500000.
  if (__builtin_mul_overflow(seconds, std::int64_t{1000000}, &total) ||
      __builtin_add_overflow(total, micros, &total)) {
    return std::nullopt;  // beyond the holder's range
  }
  return Time{microseconds{total}};
}

}  // namespace tessellon::sql::detail
