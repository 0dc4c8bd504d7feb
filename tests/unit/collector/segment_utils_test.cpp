/*
 * Pins the numbers that getStatus, getRole and getMode give for their one-letter codes, and the
 * default that any other text falls back to: 0, 2 and 4 in that order.
 */
#include "collector/segment_utils.h"

#include <gtest/gtest.h>

#include <string>

namespace tessellon::collector {
namespace {

struct Case {
  double (*map)(std::string_view);
  const char* code;
  double want;
};

TEST(SegmentCodes, MapEveryCodeAndDefault) {
  // Rows with "x" or an empty text reach the default. "sr" begins with a valid mode code yet gives
  // 4, so the whole text must match.
  const Case cases[] = {
      {getStatus, "u", 1}, {getStatus, "d", 0}, {getStatus, "U", 1}, {getStatus, "D", 0},
      {getStatus, "x", 0}, {getStatus, "", 0},  {getRole, "p", 1},   {getRole, "m", 2},
      {getRole, "P", 1},   {getRole, "x", 2},   {getRole, "", 2},    {getMode, "s", 1},
      {getMode, "r", 2},   {getMode, "c", 3},   {getMode, "n", 4},   {getMode, "S", 1},
      {getMode, "C", 3},   {getMode, "x", 4},   {getMode, "sr", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.map(c.code), c.want);
  }
}

// A text longer than any code is no code: the default.
TEST(SegmentCodes, LongTextIsNoCode) {
  EXPECT_EQ(getStatus("uuuuuuuuuuuuuuuu"), 0);
  EXPECT_EQ(getMode(std::string(100, 's')), 4);
}

}  // namespace
}  // namespace tessellon::collector
