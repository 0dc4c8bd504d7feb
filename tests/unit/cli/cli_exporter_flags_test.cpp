// The exporter's real command line: every error of the table, the defaults,
// help and version, and the logging settings applied after a clean read.

// GCC 12 reports a false "maybe uninitialized" inside <regex> when built with
// the sanitizers; the pragma has to come before the first include.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "platform/cli/exporter_flags.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include "support/log_capture.h"

namespace tessellon::cli {
namespace {

using testing::CapturedFd;

// What one parse leaves behind: the outcome, the text written to the error stream, and the flags.
// Applied logging settings are not in here; tests ask for them through log::enabled.
struct Parsed {
  Outcome outcome;
  std::string err;
  ExporterFlags flags;
};

// Runs the parser the way main would, with a program path put in front as argument zero. The list
// is taken by value, so that insertion leaves the caller's table row unchanged. No null pointer
// follows the last argument, unlike in main's argv, so the parser has to go by the count. The
// socket path does not exist, which makes a syslog target fail to connect on every machine.
Parsed parseArgs(std::vector<const char*> args) {
  args.insert(args.begin(), "/usr/local/bin/tessellon");
  std::ostringstream err;
  ExporterFlags flags;
  const Outcome outcome = parseExporterFlags(static_cast<int>(args.size()), args.data(), flags, err,
                                             {"/nonexistent/tessellon/log"});
  return {outcome, err.str(), flags};
}

using CliExporterFlags = testing::LoggerTest;

// An empty list still passes the program path, so the parser sees a count of one and no flags. The
// exact comparison with 0.25 holds because that value has an exact binary form.
TEST_F(CliExporterFlags, Defaults) {
  const Parsed parsed = parseArgs({});
  EXPECT_EQ(parsed.outcome, Outcome::Continue);
  EXPECT_EQ(parsed.err, "");
  EXPECT_EQ(parsed.flags.listenAddress, "0.0.0.0:9297");
  EXPECT_EQ(parsed.flags.metricPath, "/metrics");
  EXPECT_TRUE(parsed.flags.disableDefaultMetrics);
  EXPECT_EQ(parsed.flags.logLevel, "info");
  EXPECT_EQ(parsed.flags.logFormat, "logger:stderr");
  EXPECT_EQ(parsed.flags.webConfigFile, "");
  EXPECT_EQ(parsed.flags.timeoutOffset, 0.25);
  EXPECT_TRUE(log::enabled(log::Level::Info));
  EXPECT_FALSE(log::enabled(log::Level::Debug));
}

TEST_F(CliExporterFlags, GivenValues) {
  // Mixes the two ways to give a value, as the next argument and after an equals sign. The level
  // in capitals is accepted, and the log format carries a query of its own, whose second equals
  // sign belongs to the value.
  const Parsed parsed =
      parseArgs({"--web.listen-address", "127.0.0.1:9000", "--web.telemetry-path=", "--log.level",
                 "WARN", "--no-disableDefaultMetrics", "--log.format=logger:stderr?json=false",
                 "--web.config.file", "/etc/tessellon/web.yml"});
  EXPECT_EQ(parsed.outcome, Outcome::Continue) << parsed.err;
  EXPECT_EQ(parsed.flags.webConfigFile, "/etc/tessellon/web.yml");
  EXPECT_EQ(parsed.flags.listenAddress, "127.0.0.1:9000");
  // An equals sign with nothing after it gives an empty value, which replaces the default
  // "/metrics". The same flag with neither an equals sign nor a next argument is an error, as
  // ErrorTable shows.
  EXPECT_EQ(parsed.flags.metricPath, "");
  EXPECT_FALSE(parsed.flags.disableDefaultMetrics);
  // Asks the logger and not the flags, so it proves that a clean parse also applied the level:
  // Warn passes and Info, one step below, is held back.
  EXPECT_TRUE(log::enabled(log::Level::Warn));
  EXPECT_FALSE(log::enabled(log::Level::Info));
}

TEST_F(CliExporterFlags, TimeoutOffsetTakesSecondsFromZeroUp) {
  // Values are compared exactly, so the parser must give the same double as the literal: "2e-1"
  // has to become the double nearest to 0.2, the one the compiler picks for 0.2.
  const std::pair<const char*, double> cases[] = {{"--web.timeout-offset=0", 0},
                                                  {"--web.timeout-offset=1.5", 1.5},
                                                  {"--web.timeout-offset=2e-1", 0.2}};
  for (const auto& [arg, want] : cases) {
    const Parsed parsed = parseArgs({arg});
    EXPECT_EQ(parsed.outcome, Outcome::Continue) << parsed.err;
    EXPECT_EQ(parsed.flags.timeoutOffset, want) << arg;
  }
}

// Zero is the value that means off, so it is also what the flags hold when nothing was given.
TEST_F(CliExporterFlags, ConnectionTimeoutsAreOffUnlessGiven) {
  const Parsed none = parseArgs({});
  EXPECT_EQ(none.flags.readHeaderTimeout, 0);
  EXPECT_EQ(none.flags.idleTimeout, 0);
  const Parsed given = parseArgs({"--web.read-header-timeout=2.5", "--web.idle-timeout", "60"});
  EXPECT_EQ(given.outcome, Outcome::Continue) << given.err;
  EXPECT_EQ(given.flags.readHeaderTimeout, 2.5);
  EXPECT_EQ(given.flags.idleTimeout, 60);
}

TEST_F(CliExporterFlags, RequestLimitsHaveDefaultsAndCanBeChanged) {
  const Parsed none = parseArgs({});
  EXPECT_EQ(none.flags.readBodyTimeout, 0);
  EXPECT_EQ(none.flags.maxHeaderFields, 100u);
  // That is 16777216, the number the help text has to print as this flag's default; a change here
  // needs the same change in UsageShowsEveryFlagInOrder.
  EXPECT_EQ(none.flags.maxRequestBodyBytes, 16u * 1024 * 1024);
  const Parsed given = parseArgs({"--web.read-body-timeout=1.5", "--web.max-header-fields", "300",
                                  "--web.max-request-body-bytes=1"});
  EXPECT_EQ(given.outcome, Outcome::Continue) << given.err;
  EXPECT_EQ(given.flags.readBodyTimeout, 1.5);
  EXPECT_EQ(given.flags.maxHeaderFields, 300u);
  EXPECT_EQ(given.flags.maxRequestBodyBytes, 1u);
  struct Case {
    const char* arg;
    const char* reason;
  };
  // These two limits start at 1, so 0 is refused here, while the connection limits in the next
  // test accept it. The whole value must be a number: "1MB" fails although it begins with a digit.
  const Case refused[] = {
      {"--web.max-header-fields=0",
       R"(invalid value "0" for flag '--web.max-header-fields': expected a whole number from 1 to 1000000)"},
      {"--web.max-header-fields=-5",
       R"(invalid value "-5" for flag '--web.max-header-fields': expected a whole number from 1 to 1000000)"},
      {"--web.max-request-body-bytes=1MB",
       R"(invalid value "1MB" for flag '--web.max-request-body-bytes': expected a whole number from 1 to 1125899906842624)"},
      {"--web.read-body-timeout=soon",
       R"(invalid value "soon" for flag '--web.read-body-timeout': expected a number of seconds, 0 or more)"},
  };
  for (const Case& c : refused) {
    const Parsed parsed = parseArgs({c.arg});
    EXPECT_EQ(parsed.outcome, Outcome::Error) << c.arg;
    // Only the reason is searched for; the fixed words around it are compared in ErrorTable.
    EXPECT_NE(parsed.err.find(c.reason), std::string::npos) << parsed.err;
  }
}

TEST_F(CliExporterFlags, ConnectionLimitsHaveDefaultsAndTakeWholeNumbers) {
  const Parsed none = parseArgs({});
  EXPECT_EQ(none.flags.connectionMemory, 256u);
  EXPECT_EQ(none.flags.waitingScrapesPerClient, 256u);
  const Parsed given =
      parseArgs({"--web.max-connection-memory=0", "--web.max-waiting-scrapes-per-client", "4"});
  EXPECT_EQ(given.outcome, Outcome::Continue) << given.err;
  // Zero is within the range for this flag, so it must arrive as 0 and not fall back to the
  // default of 256.
  EXPECT_EQ(given.flags.connectionMemory, 0u);
  EXPECT_EQ(given.flags.waitingScrapesPerClient, 4u);
  for (const char* bad : {"--web.max-connection-memory=1.5", "--web.max-connection-memory=-1",
                          "--web.max-waiting-scrapes-per-client=x"}) {
    const Parsed refused = parseArgs({bad});
    EXPECT_EQ(refused.outcome, Outcome::Error) << bad;
    // The searched text stops before the upper bound, so one check serves both flags whatever
    // their largest value is. A fraction, a minus sign and a letter must all end in this same
    // message.
    EXPECT_NE(refused.err.find("expected a whole number from 0 to "), std::string::npos)
        << refused.err;
  }
}

// The flag is on by default, so spelling it out keeps the value; the form with "no-" in
// GivenValues is what turns it off.
TEST_F(CliExporterFlags, DisableDefaultMetricsSetExplicitly) {
  EXPECT_TRUE(parseArgs({"--disableDefaultMetrics"}).flags.disableDefaultMetrics);
}

// Each row is one command line and the reason it must be refused with. Names are case-sensitive,
// "no-" works only for the switch that offers it, and an argument that looks like a flag is not
// taken as the value of the flag before it. When the level and the format are both bad, the level
// is reported. After a bare "--", even a known flag counts as a stray argument.
TEST_F(CliExporterFlags, ErrorTable) {
  struct Case {
    std::vector<const char*> args;
    std::string_view reason;
  } cases[] = {
      {{"--web.listen"}, "unknown long flag '--web.listen'"},
      {{"--Web.listen-address=x"}, "unknown long flag '--Web.listen-address'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-V"}, "unknown short flag '-V'"},
      {{"--no-web.listen-address"}, "unknown long flag '--no-web.listen-address'"},
      {{"--no-version"}, "unknown long flag '--no-version'"},
      {{"--web.telemetry-path"}, "expected argument for flag '--web.telemetry-path'"},
      {{"--web.listen-address", "--log.level=debug"},
       "expected argument for flag '--web.listen-address'"},
      {{"--web.listen-address=:1", "--web.listen-address=:2"},
       "flag 'web.listen-address' cannot be repeated"},
      {{"--disableDefaultMetrics", "--no-disableDefaultMetrics"},
       "flag 'disableDefaultMetrics' cannot be repeated"},
      {{"--version", "--version"}, "flag 'version' cannot be repeated"},
      {{"--disableDefaultMetrics=false"}, "unexpected false"},
      {{"--version=1"}, "unexpected 1"},
      {{"serve"}, "unexpected serve"},
      {{"--", "--web.listen-address=:1"}, "unexpected --web.listen-address=:1"},
      {{"--log.level=verbose"}, R"(not a valid log level: "verbose")"},
      {{"--log.level=verbose", "--log.format=stdout"}, R"(not a valid log level: "verbose")"},
      {{"--log.format=stdout"}, "invalid scheme "},
      {{"--log.format=logger:file"}, R"(unsupported logger "file")"},
      {{"--log.format=logger:eventlog"}, "system does not support eventlog"},
      {{"--log.format=logger:syslog?local=1"}, "missing appname parameter"},
      {{"--log.format=logger:syslog?appname=a"}, "missing local parameter"},
      {{"--log.format=logger:syslog?appname=a&local=9"}, "invalid local(9) for syslog"},
      {{"--log.format=std%zz"}, R"(parse "std%zz": invalid URL escape "%zz")"},
      {{"--web.timeout-offset=abc"},
       R"(invalid value "abc" for flag '--web.timeout-offset': expected a number of seconds, 0 or more)"},
      {{"--web.timeout-offset=-0.5"},
       R"(invalid value "-0.5" for flag '--web.timeout-offset': expected a number of seconds, 0 or more)"},
      {{"--web.timeout-offset=inf"},
       R"(invalid value "inf" for flag '--web.timeout-offset': expected a number of seconds, 0 or more)"},
      {{"--web.timeout-offset="},
       R"(invalid value "" for flag '--web.timeout-offset': expected a number of seconds, 0 or more)"},
      {{"--web.timeout-offset=0.25s"},
       R"(invalid value "0.25s" for flag '--web.timeout-offset': expected a number of seconds, 0 or more)"},
      {{"--web.timeout-offset"}, "expected argument for flag '--web.timeout-offset'"},
      {{"--web.read-header-timeout=-1"},
       R"(invalid value "-1" for flag '--web.read-header-timeout': expected a number of seconds, 0 or more)"},
      {{"--web.idle-timeout=5m"},
       R"(invalid value "5m" for flag '--web.idle-timeout': expected a number of seconds, 0 or more)"},
      // Bad settings are only looked at once every flag was read.
      {{"--log.level=verbose", "extra"}, "unexpected extra"},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parseArgs(c.args);
    EXPECT_EQ(parsed.outcome, Outcome::Error) << c.reason;
    // Compares the whole text, so a second message or a missing newline fails too. For "-x" the
    // stream must hold exactly "tessellon: error: unknown short flag '-x', try --help" and a
    // newline.
    EXPECT_EQ(parsed.err, "tessellon: error: " + std::string(c.reason) + ", try --help\n");
  }
}

// The failure shows up in two places: the command line error goes to the stream given to the
// parser, and a separate line goes straight to the process's standard error.
TEST_F(CliExporterFlags, UnreachableSystemLogIsACommandLineError) {
  // The extra line bypasses the string stream, so the descriptor itself has to be captured, and
  // this must happen before the parse that writes to it.
  CapturedFd stderrFile(STDERR_FILENO);
  const Parsed parsed = parseArgs({"--log.format=logger:syslog?appname=bob&local=3"});
  // Puts standard error back before the checks, so that nothing written from here on mixes with
  // the captured text.
  stderrFile.restore();
  EXPECT_EQ(parsed.outcome, Outcome::Error);
  EXPECT_EQ(parsed.err,
            "tessellon: error: connect /nonexistent/tessellon/log: No such file or directory, try "
            "--help\n");
  EXPECT_TRUE(stderrFile.text().starts_with("error creating syslog formatter: "))
      << stderrFile.text();
}

TEST_F(CliExporterFlags, VersionAndHelpLeaveTheLoggerAlone) {
  // Kept in a named string because the table below holds only views of it; a temporary in a row
  // would be gone before the loop reads it.
  const std::string version = std::string(exporterVersion) + "\n";
  struct Case {
    std::vector<const char*> args;
    std::string_view errStart;
  } cases[] = {
      {{"--version"}, version},
      {{"--version", "--log.level=debug"}, version},
      {{"--log.level=verbose", "--version"}, version},  // never applied, so never refused
      {{"-h", "--log.level=debug"}, "usage: tessellon [<flags>]\n"},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parseArgs(c.args);
    EXPECT_EQ(parsed.outcome, Outcome::ExitOk) << parsed.err;
    EXPECT_TRUE(parsed.err.starts_with(c.errStart)) << parsed.err;
    // Two of the rows ask for the debug level, so a parser that applied settings before it handled
    // version or help would fail here.
    EXPECT_FALSE(log::enabled(log::Level::Debug));
  }
  // The loop checks only how the text starts; this line makes sure that nothing follows the
  // version and its newline.
  EXPECT_EQ(parseArgs({"--version"}).err, version);
}

// The texts are the pieces that must appear, not the full help: whatever stands between two of
// them, such as padding and line breaks, is not compared.
TEST_F(CliExporterFlags, UsageShowsEveryFlagInOrder) {
  const std::string usage = parseArgs({"-h"}).err;
  const std::vector<std::string> inOrder = {
      "-h, --help",
      "Show context-sensitive help (also try --help-long and --help-man).",
      "--web.listen-address=\"0.0.0.0:9297\"",
      "web endpoint",
      "--web.telemetry-path=\"/metrics\"",
      "Path under which to expose metrics.",
      "--[no-]disableDefaultMetrics",
      "(default: true)",
      "--version",
      "Show application version.",
      "--log.level=\"info\"",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one help text over two lines
      "Only log messages with the given severity or above. Valid levels: [debug, info, warn, "
      "error, fatal]",
      "--log.format=\"logger:stderr\"",
      R"(Set the log target and format. Example: "logger:syslog?appname=bob&local=7" or "logger:stdout?json=true")",
      "--web.config.file=\"\"",
      "Path to a web configuration file (YAML) that can enable TLS, basic authentication and "
      "extra response headers; empty: none",
      "--web.timeout-offset=\"0.25\"",
      "Offset to subtract from the scrape timeout that Prometheus sends",
      "--web.read-header-timeout=\"0\"",
      "--web.idle-timeout=\"0\"",
      "--web.read-body-timeout=\"0\"",
      "--web.max-header-fields=\"100\"",
      "--web.max-request-body-bytes=\"16777216\"",
  };
  // Each search starts where the last match ended, which is what makes the order count. If the
  // idle timeout were listed before the read header timeout, it would lie behind this position and
  // not be found.
  std::size_t at = 0;
  for (const auto& text : inOrder) {
    const std::size_t found = usage.find(text, at);
    // Has to stop the test at the first miss: adding a length to npos wraps round to a small
    // offset, and the later searches would start from the wrong place.
    ASSERT_NE(found, std::string::npos) << text << "\n" << usage;
    at = found + text.size();
  }
}

TEST_F(CliExporterFlags, JsonOnStandardOutput) {
  CapturedFd stdoutFile(STDOUT_FILENO);
  // A successful parse applies the format at once, so the two log calls that follow already write
  // JSON to the captured descriptor. If it failed they would go elsewhere, hence the assertion.
  ASSERT_EQ(parseArgs({"--log.format", "logger:stdout?json=true"}).outcome, Outcome::Continue);
  log::warn("Tessellon is starting");
  log::info("second");
  stdoutFile.restore();
  // regex_match has to cover the whole capture, so exactly two lines, each ended by a newline, may
  // be there. Warn is spelled "warning" in the output. The source is matched with any line number,
  // so edits that move the calls do not break the test.
  const std::regex expected(
      R"re((\{"level":"(warning|info)","msg":"[^"]*","source":"cli_exporter_flags_test\.cpp:\d+","time":"[^"]+"\}\n){2})re");
  EXPECT_TRUE(std::regex_match(stdoutFile.text(), expected)) << stdoutFile.text();
}

}  // namespace
}  // namespace tessellon::cli
