/*
 * Runs valid and broken byte sequences through isValidUtf8 and repairUtf8. Each case gives only
 * the repaired text; whether the input is valid follows from comparing the two, which ties both
 * functions to one table.
 */
#include "platform/metrics/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessellon::metrics {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

// The check and the repair read sequences alike: a text is valid exactly when
// the repair leaves it as it is.
TEST(MetricsUtf8, ChecksAndRepairsEachSequence) {
  struct Case {
    const char* name;
    std::string text;
    std::string repaired;  // the text itself where it is valid
  };
  // A sequence cut short after a correct start becomes one replacement, so `E2 82` gives one.
  // Where the second byte already rules the sequence out, as in `E0 80 AF`, each byte is replaced,
  // giving three. Literals are split before `A` and `a` because a hex escape would swallow them.
  const std::vector<Case> cases{
      {"empty", "", ""},
      {"ascii", "seg-1.example", "seg-1.example"},
      {"ascii past a word", "a long plain ascii label value", "a long plain ascii label value"},
      {"two, three, four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"latin-1 byte", "caf\xE9", "caf" + fffd},
      {"lone continuation", "a\x80z", "a" + fffd + "z"},
      {"stray continuation after eight ascii", "12345678\x80", "12345678" + fffd},
      {"cut short", "\xC3", fffd},
      {"truncated at end", "ab\xE2\x82", "ab" + fffd},
      {"bad continuation",
       "\xE2\x82"
       "A",
       fffd + "A"},
      {"overlong", "\xC0\xAF", fffd + fffd},
      {"overlong three", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"truncated before ascii",
       "\xF0\x9F\x98"
       "a",
       fffd + "a"},
      {"invalid lead",
       "\xFF"
       "x",
       fffd + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUtf8(c.text), c.text == c.repaired);
    EXPECT_EQ(repairUtf8(c.text), c.repaired);
    // Repaired text must pass the check itself, whatever the input was.
    EXPECT_TRUE(isValidUtf8(repairUtf8(c.text)));
  }
}

}  // namespace
}  // namespace tessellon::metrics
