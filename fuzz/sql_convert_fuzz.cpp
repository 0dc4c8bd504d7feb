// The SQL layer's reading of the server's text form: arbitrary texts, and
// round trips of generated values written the way the server writes them
// (integers, shortest and long float forms, timestamps across the server's
// whole range of years, with and without fractions, offsets and " BC").

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "check.h"
#include "platform/sql/convert.h"

namespace {

using namespace tessellon::sql;
using tessellon::fuzz::check;

// Days since 1970-01-01 of a proleptic Gregorian date, for any year
// (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day falls at the very end of its year.
  y -= m <= 2;
  // Integer division rounds toward zero, so negative years are shifted by 399 first to round down.
  // Year -1 gives era -1 and yoe 399; without the shift yoe would wrap around as an unsigned
  // number.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * mp + 2) / 5 is the number of days before a month counted from March as 0: 31 for April,
  // 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The year is astronomical: 0 stands for 1 BC and -4712 for 4713 BC. checkTime turns it into the
// written form.
struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of daysFromCivil. checkTime draws a day number, which is a real date by
// construction, and needs the calendar date only to write it down.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes 146096
  // - 100 + 4 - 1 = 145999 and so year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year that daysFromCivil took them from.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Arbitrary text has no known right answer, so only relations between the two number parsers are
// checked. The result of parseTime is dropped: that call is there to run the parser over any
// input.
void checkText(const std::string& text) {
  auto f = detail::parseFloat(text);
  auto i = detail::parseInt64(text);
  if (i) {
    check(f.has_value(), "an integer is a float too", text);
    // The tolerance is relative, because a double cannot hold every integer above 2^53. For zero
    // it shrinks to nothing, so zero must read back exactly.
    check(std::abs(*f - static_cast<double>(*i)) <= std::abs(*f) * 1e-15,
          "an integer reads as a float of the same value", text);
  }
  if (f) check(text.find_first_of(" \t\n") == std::string::npos, "no blanks in a number", text);
  (void)detail::parseTime(text);
}

// The plus sign is written only before values that are not negative, as the others bring their own
// sign. With 7 and plus, "+7" must read back while "+7.5" and "+7e3" must be refused.
void checkInt(std::int64_t value, bool plus) {
  std::string text = (plus && value >= 0 ? "+" : "") + std::to_string(value);
  check(detail::parseInt64(text) == value, "an int64 reads back", text);
  check(!detail::parseInt64(text + ".5") && !detail::parseInt64(text + "e3"),
        "fractions and exponents are not integers", text);
}

// Form 0 writes the shortest text that reads back, 1 writes 17 significant digits and 2 writes 40
// decimals. NaN and the infinities are spelt as words whatever the form.
void checkFloat(double value, int form) {
  std::string text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value > 0 ? "Infinity" : "-Infinity";
  } else if (form == 0) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    text.assign(buf, end);
  } else {
    // The largest double has 309 digits before the point, so with sign, point and 40 decimals the
    // fixed form needs 351 characters and fits.
    char buf[512];
    std::snprintf(buf, sizeof buf, form == 1 ? "%.17g" : "%.40f", value);
    text = buf;
    if (form == 2 && std::abs(value) < 1e-30) return;  // the fixed form cuts tiny values
  }
  auto read = detail::parseFloat(text);
  check(read.has_value(), "a float the server writes reads back", text);
  if (std::isnan(value)) {
    check(std::isnan(*read), "NaN reads as NaN", text);
  } else if (form != 2) {
    // Bits are compared because == holds 0.0 and -0.0 to be equal. Form 2 need only be readable:
    // near 1e-30 its 40 decimals keep about eleven significant digits, too few to give back the
    // same double.
    check(std::bit_cast<std::uint64_t>(*read) == std::bit_cast<std::uint64_t>(value),
          "the same double, sign of zero included", text);
  }
}

// Needs n below 100, or the first character is no longer a digit; 7 gives "07".
std::string twoDigits(unsigned n) {
  return {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

// Draws the parts of a timestamp, writes them as text and works out the same instant by integer
// arithmetic, so parseTime is compared with a result that does not come from itself.
void checkTime(FuzzedDataProvider& input) {
  // The server's range: 4713 BC to 294276 AD.
  static const std::int64_t firstDay = daysFromCivil(-4712, 1, 1);
  static const std::int64_t lastDay = daysFromCivil(294276, 12, 31);
  const std::int64_t day = input.ConsumeIntegralInRange(firstDay, lastDay);
  const auto secondOfDay = input.ConsumeIntegralInRange<std::int64_t>(0, 86399);
  const int fractionDigits = input.ConsumeIntegralInRange(0, 6);
  std::int64_t scale = 1;  // of the last written digit, in microseconds
  for (int i = fractionDigits; i < 6; ++i) scale *= 10;
  // With three digits scale is 1000 and fraction runs from 0 to 999, so 45 means 45000
  // microseconds and is written ".045". With no digits scale is 1000000 and the only fraction left
  // is 0.
  const std::int64_t fraction = input.ConsumeIntegralInRange<std::int64_t>(0, 1000000 / scale - 1);
  const std::int64_t micros = fraction * scale;
  // 0 writes no offset, 1 the hours, 2 adds minutes and 3 adds seconds. Parts that are not written
  // are not counted in offsetSeconds either.
  const int offsetForm = input.ConsumeIntegralInRange(0, 3);
  const int offsetSign = input.ConsumeBool() ? 1 : -1;
  const unsigned oh = input.ConsumeIntegralInRange(0, 15), om = input.ConsumeIntegralInRange(0, 59),
                 os = input.ConsumeIntegralInRange(0, 59);

  const Civil date = civilFromDays(day);
  const bool bc = date.year <= 0;
  // There is no year 0 in the written form: 0 becomes 1 BC and -4712 becomes 4713 BC.
  std::string text = std::to_string(bc ? 1 - date.year : date.year);
  // Pads short years to four digits, as in "0001"; longer years such as 294276 stay as they are.
  text.insert(0, text.size() < 4 ? 4 - text.size() : 0, '0');
  text += "-" + twoDigits(date.month) + "-" + twoDigits(date.day);
  // The time may be left out only at midnight without fraction or offset, since a bare date could
  // not carry any of them.
  const bool dateOnly = secondOfDay == 0 && micros == 0 && offsetForm == 0 && input.ConsumeBool();
  std::int64_t offsetSeconds = 0;
  if (!dateOnly) {
    text += " " + twoDigits(static_cast<unsigned>(secondOfDay / 3600)) + ":" +
            twoDigits(static_cast<unsigned>(secondOfDay / 60 % 60)) + ":" +
            twoDigits(static_cast<unsigned>(secondOfDay % 60));
    if (fractionDigits > 0) {
      std::string digits = std::to_string(fraction);
      // Restores the leading zeros that to_string drops; without them 45 of three digits would be
      // written ".45" and mean 450 milliseconds.
      digits.insert(0, static_cast<std::size_t>(fractionDigits) - digits.size(), '0');
      text += "." + digits;
    }
    if (offsetForm > 0) {
      text += (offsetSign > 0 ? "+" : "-") + twoDigits(oh);
      offsetSeconds = oh * 3600;
      if (offsetForm > 1) text += ":" + twoDigits(om), offsetSeconds += om * 60;
      if (offsetForm > 2) text += ":" + twoDigits(os), offsetSeconds += os;
      // The sign covers the whole offset, not just the hours: "-03:30" is -(10800 + 1800) = -12600
      // seconds.
      offsetSeconds *= offsetSign;
    }
  }
  if (bc) text += " BC";

  // In whole microseconds since the epoch, when an int64 holds it.
  const __int128 exact =
      (static_cast<__int128>(day) * 86400 + secondOfDay - offsetSeconds) * 1000000 + micros;
  // An int64 of microseconds since 1970 ends in the year 294247, so the last years of the drawn
  // range do not fit. The sum is made in 128 bits so that it can pass the limit without
  // overflowing.
  const bool fits = exact >= std::numeric_limits<std::int64_t>::min() &&
                    exact <= std::numeric_limits<std::int64_t>::max();
  auto read = detail::parseTime(text);
  if (!fits) {
    check(!read.has_value(), "a time beyond the holder's range is refused", text);
    // A refused time has no value to compare, so the checks below must not be reached.
    return;
  }
  check(read.has_value(), "a time the server writes reads back", text);
  check(read->time_since_epoch().count() == static_cast<std::int64_t>(exact),
        "the same point in time", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      checkText(input.ConsumeRemainingBytesAsString());
      break;
    case 1:
      checkInt(input.ConsumeIntegral<std::int64_t>(), input.ConsumeBool());
      break;
    // Any 64 bits are some double, so this also reaches NaN, both infinities, negative zero and
    // subnormal numbers.
    case 2: {
      const int form = input.ConsumeIntegralInRange(0, 2);
      checkFloat(std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>()), form);
      break;
    }
    default:
      checkTime(input);
  }
  return 0;
}
