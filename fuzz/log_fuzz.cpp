// The log settings of the command line (level names, the target URL and its
// parameters) and the three line forms of an entry whose message comes from
// outside (a database error, a connection string).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/log/format.h"
#include "platform/log/settings.h"
#include "platform/log/url.h"
#include "platform/metrics/utf8.h"
#include "text.h"

namespace {

using namespace tessellon::log;
using tessellon::fuzz::check;
using tessellon::fuzz::lowered;

void checkLevel(std::string_view text) {
  static constexpr std::string_view names[] = {"panic",   "fatal", "error", "warn",
                                               "warning", "info",  "debug", "trace"};
  // The lookup uses the lowered text, so "WaRn" counts as known, while "warn" with a blank after
  // it does not. The refusal must still quote the text as it was given.
  const bool known =
      std::find(std::begin(names), std::end(names), lowered(text)) != std::end(names);
  auto level = parseLevel(text);
  check(level.ok() == known, "exactly the eight level names, in any case", text);
  if (!known)
    check(level.error->message == "not a valid log level: " + quote(text),
          "the refusal quotes the value", text);
}

// Follows the order in which a target can be refused: first as a URL, then for its scheme. Each
// stage returns, since the later checks need a parsed URL or an accepted format.
void checkFormat(std::string_view text) {
  auto url = parseUrl(text);
  auto format = parseFormat(text);
  if (!url.ok()) {
    check(!format.ok() && format.error->message == url.error->message,
          "a text that is not a URL gives the URL parser's error", text);
    check(url.error->message.starts_with("parse " + quote(text) + ": "),
          "URL errors quote the text", text);
    return;
  }
  if (url.value.scheme != "logger") {
    check(!format.ok() && format.error->message == "invalid scheme " + url.value.scheme,
          "another scheme is refused", text);
    return;
  }
  // A logger URL can be refused for other reasons too; those refusals are accepted here without
  // looking at their message.
  if (!format.ok()) return;
  // The value must be exactly "true": "json=1" or "json=TRUE" has to leave JSON off.
  check(format.value.json == (url.value.queryValue("json") == "true"), "json=true and only that",
        text);
  // The appname and the facility are judged for the system log only.
  if (format.value.target == Format::Target::Syslog) {
    check(!format.value.appname.empty(), "the system log has an appname", text);
    check(format.value.local >= 0 && format.value.local <= 7, "facility local0 to local7", text);
  }
}

void checkLines(std::string_view message, std::string_view source) {
  Entry entry;
  entry.level = Level::Error;
  entry.message = message;
  entry.source = source;
  // Level and time are fixed, so the lines differ between inputs only through message and source.
  entry.time = LocalTime{1700000000, 3600};
  // The terminal form shows the message raw, as it is prescribed; only its end is checked.
  check(formatTerminal(entry).ends_with('\n'), "a terminal line ends in a line break");
  for (const std::string& line : {formatText(entry), formatJson(entry)}) {
    // With the last byte a line break and the count at one, no break is left inside the line: a
    // message "a\nb" must have its break escaped or replaced. The emptiness test guards back().
    check(!line.empty() && line.back() == '\n' && std::count(line.begin(), line.end(), '\n') == 1,
          "an entry is one physical line", line);
  }
  for (const std::string& line : {formatText(entry), formatJson(entry)}) {
    // Message and source are raw input bytes and may be invalid UTF-8, so both formatters have to
    // turn them into valid text themselves.
    check(tessellon::metrics::isValidUtf8(line), "text and JSON lines are valid UTF-8", line);
  }
  const std::string json = formatJson(entry);
  // Starting at 1 and dropping 3 leaves out the opening brace, the closing brace and the line
  // break: of the 8 bytes {"a":1}\n the 5 bytes "a":1 remain. The view points into json, which
  // must stay unchanged while it is used.
  const std::string_view inner(json.data() + 1, json.size() - 3);  // between { and }\n
  check(json.front() == '{' && json.ends_with("}\n"), "a JSON object", json);
  check(inner.find_first_of("<>&") == std::string_view::npos, "<, > and & escaped in JSON", json);
  // The bytes are read as unsigned because, where char is signed, the bytes of a non-ASCII
  // character would be negative and fail the comparison.
  for (unsigned char c : json) check(c >= 0x20 || c == '\n', "no raw control byte in JSON", json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeRandomLengthString(512);
  const std::string key = input.ConsumeRandomLengthString(16);
  checkLevel(text);
  checkFormat(text);
  // The result is dropped on purpose: an arbitrary key has no expected value, so the lookup only
  // has to run through without a crash.
  if (auto url = parseUrl(text); url.ok()) (void)url.value.queryValue(key);
  // The same text that served as level and URL is now the message; the bytes left over become the
  // source.
  checkLines(text, input.ConsumeRemainingBytesAsString());
  return 0;
}
