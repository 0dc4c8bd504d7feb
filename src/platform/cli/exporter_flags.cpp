#include "platform/cli/exporter_flags.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log/settings.h"

namespace tessellon::cli {
namespace {

// A number of seconds, 0 or more.
std::optional<double> parseOffset(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "1.5" gives 1.5, while "1.5s" stops at the s and is refused.
  // from_chars skips no leading blank, so " 1" is refused too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan". A nan would pass the test for a negative value, hence
  // the separate test for a finite one.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// A whole number from 1 up to `largest`.
std::optional<unsigned long long> parseCount(std::string_view text, unsigned long long smallest,
                                             unsigned long long largest) {
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < smallest || value > largest) return std::nullopt;
  return value;
}

}  // namespace

Outcome parseExporterFlags(int argc, const char* const* argv, ExporterFlags& flags,
                           std::ostream& err, const std::vector<std::string>& syslogPaths) {
  Parser parser(programName(argc > 0 ? argv[0] : nullptr));
  // frozen: see docs/compatibility.md (flag names, help texts, defaults)
  auto& listenAddress = parser.stringFlag("web.listen-address", "web endpoint", "0.0.0.0:9297");
  auto& metricPath =
      parser.stringFlag("web.telemetry-path", "Path under which to expose metrics.", "/metrics");
  auto& disableDefaultMetrics = parser.boolFlag(
      "disableDefaultMetrics",
      "Do not report the default metrics (the process metrics and the runtime metrics)", true);
  parser.version(exporterVersion);
  parser.helpShort('h');
  parser.usageNotes(
      "Servers:\n"
      "  Greenplum Database 5, 6 and 7 (and forks whose version() names \"Greenplum Database "
      "X.Y.Z\")\n"
      "  and Cloudberry (\"Cloudberry Database X.Y.Z\", \"Apache Cloudberry X.Y.Z\").\n"
      "\n"
      "Environment:\n"
      "  GPDB_DATA_SOURCE_URL          The database connection: a libpq connection string (URL "
      "or key=value); wins when set and not empty.\n"
      "  SQL_EXPORTER_USER, SQL_EXPORTER_PASS, SQL_EXPORTER_HOST, SQL_EXPORTER_PORT, "
      "SQL_EXPORTER_DB_NAME\n"
      "                                Otherwise these make "
      "postgresql://USER:PASS@HOST:PORT/DB?sslmode=disable (user and password "
      "percent-encoded).\n"
      "  PGHOST, PGPORT, PGUSER, ...   libpq's defaults for what the connection string leaves "
      "out.\n"
      "  DATA_SOURCE_NAME              Not read (other PostgreSQL exporters read it): use "
      "GPDB_DATA_SOURCE_URL.\n"
      "  TESSELLON_ARGS                Not read: the systemd unit passes it as the command "
      "line.\n");
  auto& logLevel = parser.stringFlag(
      "log.level",
      "Only log messages with the given severity or above. Valid levels: [debug, info, warn, "
      "error, fatal]",
      "info");
  auto& logFormat = parser.stringFlag(
      "log.format",
      "Set the log target and format. Example: \"logger:syslog?appname=bob&local=7\" or "
      "\"logger:stdout?json=true\"",
      "logger:stderr");
  auto& webConfigFile = parser.stringFlag(
      "web.config.file",
      "Path to a web configuration file (YAML) that can enable TLS, basic authentication and "
      "extra response headers; empty: none",
      "");
  auto& timeoutOffset =
      parser.stringFlag("web.timeout-offset",
                        "Offset to subtract from the scrape timeout that Prometheus sends "
                        "(X-Prometheus-Scrape-Timeout-Seconds), in seconds.",
                        "0.25");
  auto& readHeaderTimeout = parser.stringFlag(
      "web.read-header-timeout",
      "Close a connection whose request headers take longer than this to arrive, in seconds; "
      "0: no limit.",
      "0");
  auto& idleTimeout = parser.stringFlag(
      "web.idle-timeout",
      "Close a kept-alive connection idle between requests for longer than this, in seconds; "
      "0: no limit.",
      "0");
  auto& readBodyTimeout = parser.stringFlag(
      "web.read-body-timeout",
      "Close a connection whose request body takes longer than this to arrive after its "
      "headers, in seconds; 0: as long as --web.read-header-timeout.",
      "0");
  auto& maxHeaderFields = parser.stringFlag(
      "web.max-header-fields", "Refuse a request with more header fields than this (431).", "100");
  auto& maxRequestBodyBytes = parser.stringFlag(
      "web.max-request-body-bytes",
      "Refuse a request whose body is larger than this many bytes (413); no answer reads a "
      "body.",
      "16777216");
  auto& maxConnectionMemory = parser.stringFlag(
      "web.max-connection-memory",
      "Memory all client connections together may hold (requests being read or waiting, "
      "answers being sent), in MiB; beyond it new connections wait and those holding the most "
      "are closed; 0: no limit.",
      "256");
  auto& maxWaitingScrapesPerClient = parser.stringFlag(
      "web.max-waiting-scrapes-per-client",
      "Scrapes from one client address that may wait for their turn at once; more are answered "
      "503; 0: no limit.",
      "256");

  const Outcome outcome = parser.parse(argc, argv, err);
  flags = {listenAddress, metricPath, logLevel, logFormat, disableDefaultMetrics, webConfigFile};
  if (outcome != Outcome::Continue) return outcome;

  const std::pair<const std::string*, double*> seconds[] = {
      {&timeoutOffset, &flags.timeoutOffset},
      {&readHeaderTimeout, &flags.readHeaderTimeout},
      {&idleTimeout, &flags.idleTimeout},
      {&readBodyTimeout, &flags.readBodyTimeout},
  };
  const char* const secondsFlags[] = {"web.timeout-offset", "web.read-header-timeout",
                                      "web.idle-timeout", "web.read-body-timeout"};
  for (std::size_t i = 0; i < std::size(seconds); ++i) {
    auto [text, value] = seconds[i];
    if (auto parsed = parseOffset(*text)) {
      *value = *parsed;
      continue;
    }
    parser.writeError(err, "invalid value \"" + *text + "\" for flag '--" + secondsFlags[i] +
                               "': expected a number of seconds, 0 or more");
    return Outcome::Error;
  }
  // Bounded so that a count or a sum of sizes never overflows.
  constexpr unsigned long long mostFields = 1'000'000;
  constexpr unsigned long long mostBodyBytes = 1ULL << 50;
  constexpr unsigned long long mostMebibytes = 1ULL << 30;
  constexpr unsigned long long mostScrapes = 1'000'000'000;
  struct CountFlag {
    const std::string* text;
    const char* name;
    unsigned long long smallest;
    unsigned long long largest;
    unsigned long long* value;
  };
  unsigned long long fields = 0;
  unsigned long long bodyBytes = 0;
  unsigned long long connectionMemory = 0;
  unsigned long long waitingScrapes = 0;
  const CountFlag counts[] = {
      {&maxHeaderFields, "web.max-header-fields", 1, mostFields, &fields},
      {&maxRequestBodyBytes, "web.max-request-body-bytes", 1, mostBodyBytes, &bodyBytes},
      {&maxConnectionMemory, "web.max-connection-memory", 0, mostMebibytes, &connectionMemory},
      {&maxWaitingScrapesPerClient, "web.max-waiting-scrapes-per-client", 0, mostScrapes,
       &waitingScrapes},
  };
  for (const CountFlag& count : counts) {
    if (auto parsed = parseCount(*count.text, count.smallest, count.largest)) {
      *count.value = *parsed;
      continue;
    }
    parser.writeError(err, "invalid value \"" + *count.text + "\" for flag '--" + count.name +
                               "': expected a whole number from " + std::to_string(count.smallest) +
                               " to " + std::to_string(count.largest));
    return Outcome::Error;
  }
  flags.maxHeaderFields = static_cast<std::size_t>(fields);
  flags.maxRequestBodyBytes = bodyBytes;
  flags.connectionMemory = static_cast<std::size_t>(connectionMemory);
  flags.waitingScrapesPerClient = static_cast<std::size_t>(waitingScrapes);

  MaybeError failure = log::applyLevel(flags.logLevel);
  if (!failure) failure = log::applyFormat(flags.logFormat, syslogPaths);
  if (failure) {
    parser.writeError(err, failure->message);
    return Outcome::Error;
  }
  return Outcome::Continue;
}

}  // namespace tessellon::cli
