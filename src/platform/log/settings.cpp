/*
 * Turns two text settings into logging state: a level name ends in setLevel, a target URL in an
 * Output passed to setOutput. Each setting has a parse function that touches no logging state and
 * an apply function that calls it first and returns its error before changing anything. For syslog
 * the apply step also has to connect, and it falls back to standard error, keeping the json
 * choice, when that fails.
 */
#include "platform/log/settings.h"

#include <algorithm>

#include "platform/log/output.h"
#include "platform/log/url.h"

namespace tessellon::log {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  // Maps only A to Z, whatever the locale; other bytes pass through unchanged.
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace

Result<Level> parseLevel(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal},  {"error", Level::Error},
      {"warn", Level::Warn},   {"warning", Level::Warn}, {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  const std::string name = lowered(text);
  for (const auto& [known, level] : names) {
    if (name == known) return {level, std::nullopt};
  }
  return {Level::Info, Error{"not a valid log level: " + quote(text)}};
}

Result<Format> parseFormat(std::string_view text) {
  Result<Url> url = parseUrl(text);
  if (url.error) return {Format{}, url.error};
  // The parser has already lowered the scheme, so "LOGGER:stderr" passes, while a bare "stderr"
  // has an empty scheme and stops here.
  if (url.value.scheme != "logger") return {Format{}, Error{"invalid scheme " + url.value.scheme}};

  Format format;
  format.json = url.value.queryValue("json") == "true";
  const std::string& target = url.value.opaque;
  if (target == "stderr") {
    format.target = Format::Target::Stderr;
  } else if (target == "stdout") {
    format.target = Format::Target::Stdout;
  } else if (target == "syslog") {
    format.target = Format::Target::Syslog;
    format.appname = url.value.queryValue("appname");
    if (format.appname.empty()) return {Format{}, Error{"missing appname parameter"}};
    const std::string local = url.value.queryValue("local");
    if (local.empty()) return {Format{}, Error{"missing local parameter"}};
    // Exactly one digit is accepted, so the subtraction below yields 0 to 7; "8" and "12" are both
    // refused.
    if (local.size() != 1 || local[0] < '0' || local[0] > '7') {
      return {Format{}, Error{"invalid local(" + local + ") for syslog"}};
    }
    format.local = local[0] - '0';
  } else if (target == "eventlog") {
    return {Format{}, Error{"system does not support eventlog"}};
  } else {
    return {Format{}, Error{"unsupported logger " + quote(target)}};
  }
  return {std::move(format), std::nullopt};
}

MaybeError applyLevel(std::string_view text) {
  Result<Level> level = parseLevel(text);
  if (level.error) return level.error;
  setLevel(level.value);
  return std::nullopt;
}

MaybeError applyFormat(std::string_view text, const std::vector<std::string>& syslogPaths) {
  Result<Format> format = parseFormat(text);
  if (format.error) return format.error;

  Output output;
  // Syslog also gets descriptor 2, which becomes the fallback if connecting fails.
  output.fd = format.value.target == Format::Target::Stdout ? 1 : 2;
  output.json = format.value.json;
  if (format.value.target == Format::Target::Syslog) {
    constexpr int local0 = 16;
    // local=7 gives facility 16 + 7 = 23.
    auto syslog = Syslog::connect(syslogPaths, format.value.appname, local0 + format.value.local);
    if (syslog.error) {
      writeAll(2, "error creating syslog formatter: " + syslog.error->message + "\n");
      // The output is switched before error() is called, so that entry goes to the fallback.
      setOutput(std::move(output));
      error("can't connect logger to syslog: " + syslog.error->message);
      return syslog.error;
    }
    output.syslog = std::move(syslog.value);
  }
  setOutput(std::move(output));
  return std::nullopt;
}

}  // namespace tessellon::log
