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
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || value < 0) return std::nullopt;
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
  auto& connectionMemory = parser.stringFlag(
      "web.max-connection-memory",
      "Memory all client connections together may hold (requests being read or waiting, "
      "answers being sent), in MiB; beyond it new connections wait and those holding the most "
      "are closed; 0: no limit.",
      "256");
  auto& waitingScrapesPerClient = parser.stringFlag(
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
  };
  const char* const secondsFlags[] = {"web.timeout-offset", "web.read-header-timeout",
                                      "web.idle-timeout"};
  const std::pair<const std::string*, double*> counts[] = {
      {&connectionMemory, &flags.connectionMemory},
      {&waitingScrapesPerClient, &flags.waitingScrapesPerClient},
  };
  const char* const countFlags[] = {"web.max-connection-memory",
                                    "web.max-waiting-scrapes-per-client"};
  for (std::size_t i = 0; i < std::size(counts); ++i) {
    auto [text, value] = counts[i];
    auto parsed = parseOffset(*text);
    if (parsed && *parsed == std::floor(*parsed) && *parsed <= 1e12) {
      *value = *parsed;
      continue;
    }
    parser.writeError(err, "invalid value \"" + *text + "\" for flag '--" + countFlags[i] +
                               "': expected a whole number, 0 or more");
    return Outcome::Error;
  }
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

  MaybeError failure = log::applyLevel(flags.logLevel);
  if (!failure) failure = log::applyFormat(flags.logFormat, syslogPaths);
  if (failure) {
    parser.writeError(err, failure->message);
    return Outcome::Error;
  }
  return Outcome::Continue;
}

}  // namespace tessellon::cli
