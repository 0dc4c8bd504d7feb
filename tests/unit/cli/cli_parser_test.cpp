// The generic flag parser: value syntax, booleans, help and version, and the
// precedence of errors, on a small flag set of its own.

#include "platform/cli/parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace tessellon::cli {
namespace {

// The result of one run, with the flag values copied out of the parser's reach.
struct Parsed {
  Outcome outcome;
  std::string err;
  std::string name;
  bool verbose;
};

// Builds a parser with one text flag and one boolean, then runs it. The flags are bound by
// reference because parse fills them in later; plain copies would keep "anon" and false. Flags,
// version and the short help letter are registered before parse, and the values are copied into
// the result before the parser is destroyed.
Parsed parseWith(std::vector<const char*> args) {
  Parser parser("prog");
  auto& name = parser.stringFlag("name", "the name", "anon");
  auto& verbose = parser.boolFlag("verbose", "talk more", false);
  parser.version("9.9");
  parser.helpShort('h');
  args.insert(args.begin(), "/bin/prog");
  std::ostringstream err;
  const Outcome outcome = parser.parse(static_cast<int>(args.size()), args.data(), err);
  return {outcome, err.str(), name, verbose};
}

// A trailing slash is ignored, so "/opt/x/" gives "x", and an empty path gives "." instead of an
// empty name.
TEST(CliProgramName, LastElementOfThePath) {
  struct Case {
    const char* argv0;
    std::string_view name;
  } cases[] = {
      {"/usr/local/bin/tessellon", "tessellon"},
      {"./tessellon", "tessellon"},
      {"tessellon", "tessellon"},
      {"/opt/x/", "x"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(programName(c.argv0), c.name) << c.argv0;
}

// An empty argument counts as a value, so "--name" followed by "" replaces the default. A closing
// "--" with nothing after it is accepted and changes nothing.
TEST(CliParser, Values) {
  struct Case {
    std::vector<const char*> args;
    std::string_view name;
    bool verbose;
  } cases[] = {
      {{}, "anon", false},
      {{"--name=bob"}, "bob", false},
      {{"--name", "bob"}, "bob", false},
      {{"--name="}, "", false},
      {{"--name", ""}, "", false},
      {{"--name==a=b"}, "=a=b", false},  // verbatim after the first equals sign
      {{"--name", "-"}, "-", false},     // a lone hyphen is a value, not a flag
      {{"--name", "a b", "--verbose"}, "a b", true},
      {{"--no-verbose"}, "anon", false},
      {{"--verbose", "--"}, "anon", true},
  };
  for (const auto& c : cases) {
    const Parsed run = parseWith(c.args);
    EXPECT_EQ(run.outcome, Outcome::Continue) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.name, c.name);
    EXPECT_EQ(run.verbose, c.verbose);
  }
}

// Arguments are read from left to right and the first bad one decides the message. In "-hx" the h
// is accepted and the x is reported, so short flags may be run together. A second "--name" without
// a value is reported as repeated, which shows that repetition is checked before the value is
// looked for. "-h" and "--help" count as one flag, and after "--" even "--name=x" is a stray
// argument.
TEST(CliParser, ErrorsTheFirstOffendingArgumentDecides) {
  struct Case {
    std::vector<const char*> args;
    std::string_view reason;
  } cases[] = {
      {{"--bogus", "-x"}, "unknown long flag '--bogus'"},
      {{"-x", "--bogus"}, "unknown short flag '-x'"},
      {{"--bogus=1"}, "unknown long flag '--bogus'"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"-v"}, "unknown short flag '-v'"},
      {{"--no-name"}, "unknown long flag '--no-name'"},
      {{"--no-help"}, "unknown long flag '--no-help'"},
      {{"--name"}, "expected argument for flag '--name'"},
      {{"--name", "--verbose"}, "expected argument for flag '--name'"},
      {{"--name", "-h"}, "expected argument for flag '--name'"},
      {{"--name", "--"}, "expected argument for flag '--name'"},
      {{"--name=a", "--name", "b"}, "flag 'name' cannot be repeated"},
      {{"--name=a", "--name"}, "flag 'name' cannot be repeated"},
      {{"--verbose", "--no-verbose"}, "flag 'verbose' cannot be repeated"},
      {{"-h", "--help"}, "flag 'help' cannot be repeated"},
      {{"--verbose=false"}, "unexpected false"},
      {{"--verbose="}, "unexpected "},
      {{"stray", "--bogus"}, "unexpected stray"},
      {{"--", "--name=x"}, "unexpected --name=x"},
      {{"--", "--"}, "unexpected --"},
  };
  for (const auto& c : cases) {
    const Parsed run = parseWith(c.args);
    EXPECT_EQ(run.outcome, Outcome::Error) << c.reason;
    EXPECT_EQ(run.err, "prog: error: " + std::string(c.reason) + ", try --help\n");
  }
}

// Help and version act after the whole line was read, so an error later on the line still wins:
// "-h --name" reports the missing argument. The manual page form carries the version in its
// heading.
TEST(CliParser, HelpAndVersionAfterACleanRead) {
  struct Case {
    std::vector<const char*> args;
    Outcome outcome;
    std::string_view errStart;
  } cases[] = {
      {{"--version"}, Outcome::ExitOk, "9.9\n"},
      {{"--verbose", "--version", "--name=x"}, Outcome::ExitOk, "9.9\n"},
      {{"-h"}, Outcome::ExitOk, "usage: prog [<flags>]\n"},
      {{"--help"}, Outcome::ExitOk, "usage: prog [<flags>]\n"},
      {{"--help-long"}, Outcome::ExitOk, "usage: prog [<flags>]\n"},
      {{"--help-man"}, Outcome::ExitOk, ".TH prog 1 9.9"},
      {{"--version", "-h"}, Outcome::ExitOk, "usage: prog [<flags>]\n"},  // help wins
      {{"--version", "--bogus"}, Outcome::Error, "prog: error: unknown long flag '--bogus'"},
      {{"stray", "-h"}, Outcome::Error, "prog: error: unexpected stray"},
      {{"-h", "--name"}, Outcome::Error, "prog: error: expected argument for flag '--name'"},
  };
  for (const auto& c : cases) {
    const Parsed run = parseWith(c.args);
    EXPECT_EQ(run.outcome, c.outcome) << c.errStart;
    // Only the beginning is compared, since the full usage text has a test of its own.
    EXPECT_TRUE(run.err.starts_with(c.errStart)) << run.err;
  }
}

TEST(CliParser, UsageListsEveryFlagWithHelpAndDefault) {
  const std::string usage = parseWith({"-h"}).err;
  // The exact layout matters: flags without a short letter are indented by six blanks so that the
  // long names line up, and the help texts share one column.
  EXPECT_EQ(usage,
            "usage: prog [<flags>]\n"
            "\n"
            "Flags:\n"
            "  -h, --help                    Show context-sensitive help (also try --help-long "
            "and --help-man).\n"
            "      --name=\"anon\"             the name\n"
            "      --[no-]verbose            talk more (default: false)\n"
            "      --version                 Show application version.\n");
}

}  // namespace
}  // namespace tessellon::cli
