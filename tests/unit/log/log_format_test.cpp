// The three line forms, byte for byte, with the clock and the offset fixed.

#include "platform/log/format.h"

#include <gtest/gtest.h>

namespace tessellon::log {
namespace {

// 2024-03-05 06:07:08 UTC.
constexpr std::time_t fixedSecond = 1709618828;

TEST(LogQuote, EscapesLikeAGoQuotedString) {
  struct Case {
    // A view carries its own length, which the case starting with a NUL byte needs: built from the
    // bare literal it would end at that NUL and test an empty string.
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},                          // not UTF-8 at all
      {"a\xc3", R"("a\xc3")"},                        // cut short at the end
      {"\xe2\x82x", R"("\xe2\x82x")"},                // cut short before a letter
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},        // private use plane
  };
  // The failure message prints the quoted form, so control and broken bytes stay readable in the
  // test output.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << quote(c.in);
}

// A value outside the bare set takes the same form quote() gives. The colon is outside it, which
// is why source="main.cpp:31" is quoted in the text lines below, and an empty value becomes a
// visible pair of quotes.
TEST(LogTextValue, BareOnlyForTheSafeCharacters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"abcXYZ019-._/@^+", "abcXYZ019-._/@^+"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"file.cpp:12", R"("file.cpp:12")"},
      {"a=b", R"("a=b")"},
      {"tab\there", R"("tab\there")"},
      {"\xc3\xbc", "\"\xc3\xbc\""},  // printable but not ASCII: quoted, kept
      {"quote\"", R"("quote\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(textValue(c.in), c.out) << c.in;
}

TEST(LogTime, Rfc3339WithTheLocalOffset) {
  struct Case {
    // Seconds east of UTC, negative to the west. 19800 is 5 h 30 min, so 06:07:08 turns into
    // 11:37:08 with +05:30; zero is written as Z, not +00:00.
    long offset;
    std::string_view out;
  } cases[] = {
      {0, "2024-03-05T06:07:08Z"},           {3600, "2024-03-05T07:07:08+01:00"},
      {19800, "2024-03-05T11:37:08+05:30"},  {-16200, "2024-03-05T01:37:08-04:30"},
      {-36000, "2024-03-04T20:07:08-10:00"},  // the day before
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339({fixedSecond, c.offset}), c.out) << c.offset;
}

// A year below 1000 is padded to four digits, and one above 9999 takes a fifth instead of being
// cut.
TEST(LogTime, YearsOfOtherWidthsKeepTheirDigits) {
  EXPECT_EQ(rfc3339({-30630934311, 0}), "0999-05-06T07:08:09Z");
  // One second after 9999-12-31T23:59:59Z.
  EXPECT_EQ(rfc3339({253402300800, 0}), "10000-01-01T00:00:00Z");
}

TEST(LogSource, BaseNameAndLine) {
  EXPECT_EQ(sourceOf("/build/tessellon/src/collector/locks.cpp", 42), "locks.cpp:42");
  EXPECT_EQ(sourceOf("main.cpp", 7), "main.cpp:7");
}

// Message breaks are escaped, the last one too, so a record stays on one line. An empty message
// drops the msg field altogether.
TEST(LogTextForm, Golden) {
  struct Case {
    Level level;
    std::string_view message;
    std::string_view line;
  } cases[] = {
      {Level::Warn, "Tessellon is starting and will listening on : 0.0.0.0:9297",
       "time=\"2024-03-05T07:07:08+01:00\" level=warning msg=\"Tessellon is starting and will "
       "listening on : 0.0.0.0:9297\" source=\"main.cpp:31\"\n"},
      {Level::Info, "ok",
       "time=\"2024-03-05T07:07:08+01:00\" level=info msg=ok source=\"main.cpp:31\"\n"},
      {Level::Error, "first line\nsecond\tline\n",
       "time=\"2024-03-05T07:07:08+01:00\" level=error msg=\"first line\\nsecond\\tline\\n\" "
       "source=\"main.cpp:31\"\n"},
      {Level::Debug, "bad \xff byte",
       "time=\"2024-03-05T07:07:08+01:00\" level=debug msg=\"bad \\xff byte\" "
       "source=\"main.cpp:31\"\n"},
      {Level::Trace, "", "time=\"2024-03-05T07:07:08+01:00\" level=trace source=\"main.cpp:31\"\n"},
      {Level::Panic, "p",
       "time=\"2024-03-05T07:07:08+01:00\" level=panic msg=p source=\"main.cpp:31\"\n"},
      {Level::Fatal, "f",
       "time=\"2024-03-05T07:07:08+01:00\" level=fatal msg=f source=\"main.cpp:31\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatText({c.level, c.message, "main.cpp:31", {fixedSecond, 3600}}), c.line);
  }
}

TEST(LogTerminalForm, Golden) {
  // head: coloured level and seconds; body: the message as written; blanks:
  // the padding that brings the body to 44 characters.
  struct Case {
    Level level;
    std::string_view message;
    // Zero-padded to four digits but never cut: 7 shows as 0007, 12345 in full.
    std::int64_t seconds;
    std::string_view head;
    std::string_view body;
    // 44 less the characters of body: "collecting" has 10 and gets 34. An inner line break counts
    // as one, so "two\nlines" gets 35; a body over 44 gets none and is not shortened.
    std::size_t blanks;
    // Repeats the colour code already spelled out in head, so change both together.
    int colour;
  } cases[] = {
      {Level::Info, "collecting", 7, "\x1b[36mINFO\x1b[0m[0007] ", "collecting", 34, 36},
      {Level::Warn, "w\n", 0, "\x1b[33mWARN\x1b[0m[0000] ", "w", 43, 33},  // final break goes
      {Level::Error, "two\nlines", 12345, "\x1b[31mERRO\x1b[0m[12345] ", "two\nlines", 35, 31},
      {Level::Fatal, "f", 1, "\x1b[31mFATA\x1b[0m[0001] ", "f", 43, 31},
      {Level::Panic, "p", 1, "\x1b[31mPANI\x1b[0m[0001] ", "p", 43, 31},
      // padded by characters, not bytes
      {Level::Debug, "\xc3\xa9t\xc3\xa9", 1, "\x1b[37mDEBU\x1b[0m[0001] ", "\xc3\xa9t\xc3\xa9", 41,
       37},
      {Level::Trace, "a message that is longer than forty-four characters", 1,
       "\x1b[37mTRAC\x1b[0m[0001] ", "a message that is longer than forty-four characters", 0, 37},
  };
  for (const auto& c : cases) {
    const std::string colour = "\x1b[" + std::to_string(c.colour) + "m";
    // The single blank after the padding is always there, and keeps a message that fills the
    // column apart from source.
    const std::string expected = std::string(c.head) + std::string(c.body) +
                                 std::string(c.blanks, ' ') + " " + colour +
                                 "source\x1b[0m=\"a.cpp:1\"\n";
    EXPECT_EQ(formatTerminal({c.level, c.message, "a.cpp:1", {fixedSecond, 0}, c.seconds}),
              expected);
  }
}

TEST(LogJsonForm, Golden) {
  struct Case {
    Level level;
    std::string_view message;
    // The closing line break sits in an ordinary literal, because a raw one would hold a backslash
    // and an n.
    std::string_view line;
  } cases[] = {
      {Level::Info, "plain",
       R"({"level":"info","msg":"plain","source":"x.cpp:9","time":"2024-03-05T06:07:08Z"})"
       "\n"},
      {Level::Warn, "a<b> & \"c\" \\",
       R"({"level":"warning","msg":"a\u003cb\u003e \u0026 \"c\" \\","source":"x.cpp:9","time":"2024-03-05T06:07:08Z"})"
       "\n"},
      {Level::Error, "line\none\r\t\x01",
       R"({"level":"error","msg":"line\none\r\t\u0001","source":"x.cpp:9","time":"2024-03-05T06:07:08Z"})"
       "\n"},
      {Level::Debug, "bad \xff\xfe caf\xc3\xa9 \xe2\x80\xa8",
       "{\"level\":\"debug\",\"msg\":\"bad \\ufffd\\ufffd caf\xc3\xa9 \\u2028\",\"source\":\"x.cpp:"
       "9\",\"time\":\"2024-03-05T06:07:08Z\"}\n"},
      {Level::Trace, "",
       R"({"level":"trace","msg":"","source":"x.cpp:9","time":"2024-03-05T06:07:08Z"})"
       "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatJson({c.level, c.message, "x.cpp:9", {fixedSecond, 0}}), c.line);
  }
}

}  // namespace
}  // namespace tessellon::log
