/*
 * Checks the repair of text that is not valid UTF-8, first through validUtf8 alone and then
 * through emit, where a bad label value comes out repaired and the sample is still delivered
 * without an error. Expected strings are built from fffd, the three bytes of U+FFFD, so the number
 * of times it occurs in a case is the number of replacements. Two short tests pin the rounding of
 * unixSeconds and the version at which byVersion switches.
 */
#include <gtest/gtest.h>

#include <string>

#include "collector/scrape.h"
#include "support/vector_sink.h"

namespace tessellon::collector {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(ValidUtf8, ReplacesEachInvalidSequence) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A sequence cut short counts once: \xE2\x82 at the end gives one U+FFFD. Bytes that cannot
  // begin a valid sequence are replaced singly: \xA0 may not follow \xED, so \xED\xA0\x80 gives
  // three.
  const Case cases[] = {
      {"ascii", "seg-1.example", "seg-1.example"},
      {"empty", "", ""},
      {"two, three, four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"latin-1 byte", "caf\xE9", "caf" + fffd},
      {"lone continuation", "a\x80z", "a" + fffd + "z"},
      {"truncated at end", "ab\xE2\x82", "ab" + fffd},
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
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validUtf8(c.in), c.want);
  }
}

TEST(Emit, RepairsLabelValuesAndKeepsTheSample) {
  const metrics::Desc desc("greenplum", "node", "test", "help", {"hostname", "port"});
  testing::VectorSink sink;
  emit(sink, desc, 3, {"seg\xFF", "6000"});
  ASSERT_EQ(sink.samples.size(), 1u);
  const auto& s = sink.samples[0];
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(s.desc, &desc);
  EXPECT_EQ(s.type, metrics::ValueType::Gauge);
  EXPECT_EQ(s.value, 3);
  EXPECT_EQ(s.labelValues, (std::vector<std::string>{"seg" + fffd, "6000"}));
}

TEST(UnixSeconds, DropsTheFraction) {
  using namespace std::chrono;
  // The input is 1592345387.078 seconds in microseconds, so .078 is dropped.
  EXPECT_EQ(unixSeconds(sql::Time(microseconds(1592345387078000))), 1592345387);
  EXPECT_EQ(unixSeconds(sql::Time(microseconds(0))), 0);
  // Before the epoch the whole second is the earlier one.
  EXPECT_EQ(unixSeconds(sql::Time(microseconds(-1500000))), -2);
}

TEST(ByVersion, OlderVariantBelowSix) {
  for (int ver : {0, 4, 5}) EXPECT_EQ(byVersion(ver, "old", "new"), "old");
  for (int ver : {6, 7}) EXPECT_EQ(byVersion(ver, "old", "new"), "new");
}

}  // namespace
}  // namespace tessellon::collector
