#include "platform/sql/convert.h"

#include <charconv>
#include <chrono>
#include <system_error>

namespace tessellon::sql::detail {
namespace {

// std::from_chars takes no leading plus; the server never writes one, but
// hand-written text (SHOW values, text columns) may.
std::string_view withoutPlus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

// Reads exactly `count` digits.
bool digits(std::string_view& text, std::size_t count, int& out) {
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

bool consume(std::string_view& text, char c) {
  if (text.empty() || text[0] != c) return false;
  text.remove_prefix(1);
  return true;
}

// "+08", "-07", "+05:30", "+00:53:28" (historic local mean time offsets).
std::optional<std::chrono::seconds> parseOffset(std::string_view& text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  bool negative = text[0] == '-';
  text.remove_prefix(1);
  int hours = 0, minutes = 0, seconds = 0;
  if (!digits(text, 2, hours) || hours > 15) return std::nullopt;
  if (consume(text, ':')) {
    if (!digits(text, 2, minutes) || minutes > 59) return std::nullopt;
    if (consume(text, ':') && (!digits(text, 2, seconds) || seconds > 59)) return std::nullopt;
  }
  std::chrono::seconds offset{hours * 3600 + minutes * 60 + seconds};
  return negative ? -offset : offset;
}

}  // namespace

std::optional<double> parseFloat(std::string_view text) {
  text = withoutPlus(text);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
  if (rest.size() > 3 && rest.substr(rest.size() - 3) == " BC") {
    bc = true;
    rest.remove_suffix(3);
  }

  // Years have four digits or more.
  std::size_t yearDigits = 0;
  while (yearDigits < rest.size() && rest[yearDigits] >= '0' && rest[yearDigits] <= '9') {
    ++yearDigits;
  }
  if (yearDigits < 4 || yearDigits > 6) return std::nullopt;
  int yearNumber = 0, month = 0, day = 0;
  if (!digits(rest, yearDigits, yearNumber)) return std::nullopt;
  if (!consume(rest, '-') || !digits(rest, 2, month) || !consume(rest, '-') ||
      !digits(rest, 2, day)) {
    return std::nullopt;
  }
  if (bc) yearNumber = 1 - yearNumber;  // 1 BC is year 0
  year_month_day date{year{yearNumber}, std::chrono::month{static_cast<unsigned>(month)},
                      std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;

  Time value = time_point_cast<microseconds>(sys_days{date});
  if (rest.empty()) return value;

  if (!consume(rest, ' ') && !consume(rest, 'T')) return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  if (!digits(rest, 2, hh) || hh > 23 || !consume(rest, ':') || !digits(rest, 2, mm) || mm > 59 ||
      !consume(rest, ':') || !digits(rest, 2, ss) || ss > 59) {
    return std::nullopt;
  }
  value += hours{hh} + minutes{mm} + seconds{ss};

  if (consume(rest, '.')) {
    // Keep microseconds; further digits (not written by the server) are cut.
    std::int64_t micros = 0;
    int count = 0;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      if (count < 6) micros = micros * 10 + (rest[0] - '0');
      ++count;
      rest.remove_prefix(1);
    }
    if (count == 0 || count > 9) return std::nullopt;
    for (int i = count; i < 6; ++i) micros *= 10;
    value += microseconds{micros};
  }

  if (!rest.empty()) {
    auto offset = parseOffset(rest);
    if (!offset || !rest.empty()) return std::nullopt;
    value -= *offset;
  }
  return value;
}

}  // namespace tessellon::sql::detail
