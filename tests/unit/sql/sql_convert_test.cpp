/*
 * Table-driven checks of parseFloat, parseInt64 and parseTime, which turn SQL text into an
 * optional value. The tables pair an input text with the expected result and go through
 * expectParsed, which compares the two with ==. An empty optional stands for refused text, so
 * accepted and refused inputs share a table. The time tables build their expected values from
 * calendar fields with at().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/sql/convert.h"

namespace tessellon::sql::detail {
namespace {

using namespace std::chrono;

template <class T>
struct Case {
  const char* text;
  // std::nullopt means the parser must refuse the text.
  std::optional<T> want;
};

template <class T, class Parse>
void expectParsed(const std::vector<Case<T>>& cases, Parse parse) {
  for (const auto& c : cases) {
    // The assertion below sits on one line for every row, so the trace is what tells a failing
    // input apart.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.want);
  }
}

TEST(SqlConvert, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  // Out of range differs from infinite: "1e400" overflows a double and is refused, while the
  // spelled-out "Infinity" is a value.
  expectParsed<double>(
      {
          {"250", 250},
          {"-17", -17},
          {"+5", 5},
          {"9223372036854775807", 9223372036854775807.0},
          {"1234.5678", 1234.5678},
          {"0.000001", 1e-06},
          {"1e+100", 1e100},
          {"-2.5E-3", -0.0025},
          {"Infinity", inf},
          {"-Infinity", -inf},
          {"", std::nullopt},
          {"+", std::nullopt},
          {"++5", std::nullopt},
          {" 5", std::nullopt},
          {"5 ", std::nullopt},
          {"5kB", std::nullopt},
          {"0x10", std::nullopt},
          {"1,5", std::nullopt},
          {"1e400", std::nullopt},
          {"t", std::nullopt},
      },
      parseFloat);
  // NaN compares unequal to itself, so a table row expecting it could never pass.
  auto nan = parseFloat("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(SqlConvert, Integers) {
  // The negative limit has a magnitude one greater than the positive one, so 9223372036854775808
  // is valid with a minus sign and refused without it.
  expectParsed<std::int64_t>(
      {
          {"6", 6},
          {"-42", -42},
          {"+7", 7},
          {"0", 0},
          {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
          {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
          {"9223372036854775808", std::nullopt},
          {"1.5", std::nullopt},
          {"1e3", std::nullopt},
          {"", std::nullopt},
          {" 6", std::nullopt},
          {"6\n", std::nullopt},
          {"0x1F", std::nullopt},
          {"NaN", std::nullopt},
      },
      parseInt64);
}

// Years are astronomical: year 0 is 1 BC, so 44 BC is written as -43. The fields are taken as UTC.
Time at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int us = 0) {
  return time_point_cast<microseconds>(sys_days{year{y} / month{m} / day{d}}) + hours{hh} +
         minutes{mm} + seconds{ss} + microseconds{us};
}

TEST(SqlConvert, Times) {
  // An offset is subtracted to reach UTC, which can change the date: 17:32:08-07 becomes 00:32:08
  // on the next day. Fractions are padded or cut to six digits, so .9 is 900000 microseconds and
  // .1234567 is 123456.
  expectParsed<Time>(
      {
          {"2024-01-01 00:00:00", at(2024, 1, 1)},
          {"2024-01-01 00:00:00.9", at(2024, 1, 1, 0, 0, 0, 900000)},
          {"2020-06-16 22:09:47.078", at(2020, 6, 16, 22, 9, 47, 78000)},
          {"2024-10-10 17:32:08.123456+08", at(2024, 10, 10, 9, 32, 8, 123456)},
          {"2024-10-10 17:32:08+05:30", at(2024, 10, 10, 12, 2, 8)},
          {"2024-10-10 17:32:08-07", at(2024, 10, 11, 0, 32, 8)},
          {"1900-01-01 00:00:00+00:53:28", at(1899, 12, 31, 23, 6, 32)},
          {"2024-10-10T17:32:08Z", std::nullopt},
          {"2024-10-10T17:32:08+00", at(2024, 10, 10, 17, 32, 8)},
          {"2024-02-29", at(2024, 2, 29)},
          {"12345-01-01 00:00:00", at(12345, 1, 1)},
          {"0044-03-15 12:00:00 BC", at(-43, 3, 15, 12)},
          {"2024-01-01 00:00:00.1234567", at(2024, 1, 1, 0, 0, 0, 123456)},
          {"2023-02-29 00:00:00", std::nullopt},
          {"2024-13-01 00:00:00", std::nullopt},
          {"2024-01-01 24:00:00", std::nullopt},
          {"2024-01-01 00:60:00", std::nullopt},
          {"2024-01-01 00:00:00.", std::nullopt},
          {"2024-01-01 00:00:00+", std::nullopt},
          {"2024-01-01 00:00:00+8", std::nullopt},
          {"2024-01-01 00:00:00 +08", std::nullopt},
          {"2024-1-1 00:00:00", std::nullopt},
          {"01/02/2024 00:00:00", std::nullopt},
          {"Mon Jan 01 00:00:00 2024 PST", std::nullopt},
          {"infinity", std::nullopt},
          {"-infinity", std::nullopt},
          {"", std::nullopt},
      },
      parseTime);
}

// The server's years reach 294276; std::chrono::year stops at 32767, and a
// point in time held in int64 microseconds at 294247-01-10T04:00:54.775807Z.
TEST(SqlConvert, TimesBeyondTheYear32767) {
  // Shifting by whole cycles keeps month, day and leap years, so a date is built within chrono's
  // year range and then moved: 2000 + 95 * 400 = 40000, and 2338 + 229 * 400 = 93938. Going back,
  // 2000 - 100 * 400 = -38000, which is 38001 BC.
  const days cycle{146097};  // 400 years: the calendar repeats
  expectParsed<Time>(
      {
          {"40000-01-01 00:00:00", at(2000, 1, 1) + 95 * cycle},
          {"93938-01-14 04:20:15.535+15:15:15",
           at(2338, 1, 14, 4, 20, 15, 535000) + 229 * cycle - (15h + 15min + 15s)},
          {"38001-01-01 00:00:00 BC", at(2000, 1, 1) - 100 * cycle},
          {"294247-01-10 04:00:54.775807", Time::max()},
          {"294247-01-10 04:00:54.775808", std::nullopt},
          {"294276-12-31 23:59:59", std::nullopt},
          {"99999-02-29 00:00:00", std::nullopt},
      },
      parseTime);
}

}  // namespace
}  // namespace tessellon::sql::detail
