/*
 * Builds log lines by appending to one string: key=value text, a coloured and padded terminal
 * form, and a JSON object. The text form quotes a value only when it has to, while JSON does its
 * own escaping rune by rune. Text and JSON share one timestamp writer, which fills a caller's
 * buffer and returns the end of what it wrote; the terminal form shows elapsed seconds instead.
 */
#include "platform/log/format.h"

#include <algorithm>
#include <cstdio>

#include "platform/log/utf8.h"

namespace tessellon::log {
namespace {

bool bareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void appendTextValue(std::string& out, std::string_view value) {
  // Needs its own case: all_of is true for an empty range, which would leave nothing after the
  // equals sign.
  if (value.empty()) {
    out += "\"\"";
  } else if (std::all_of(value.begin(), value.end(), bareChar)) {
    out += value;
  } else {
    appendQuoted(out, value);
  }
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
  // The blank goes before every field but the first, which is recognised by out still being empty.
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  appendTextValue(out, value);
}

// The digits of a number below 10^width, zero-padded, at p.
char* putDigits(char* p, long value, int width) {
  // Fills from the right, so 7 with width 2 gives '7', then '0': "07". Digits beyond the width
  // would be lost.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// Room for any time putRfc3339 writes.
constexpr std::size_t rfc3339Room = 40;

char* putRfc3339(char* buffer, LocalTime time) {
  // Adding the offset first lets gmtime_r yield local civil time: 12:30:00 UTC with an offset of
  // 7200 reads 14:30:00. The process's time zone plays no part.
  const std::time_t shifted = time.seconds + time.utcOffsetSeconds;
  std::tm civil{};
  gmtime_r(&shifted, &civil);
  const long year = civil.tm_year + 1900L;
  char* p = buffer;
  if (year >= 0 && year <= 9999) {
    // Written by hand: this runs for every log line, and snprintf costs
    // more than the rest of the line.
    p = putDigits(p, year, 4);
    *p++ = '-';
    p = putDigits(p, civil.tm_mon + 1, 2);
    *p++ = '-';
    p = putDigits(p, civil.tm_mday, 2);
    *p++ = 'T';
    p = putDigits(p, civil.tm_hour, 2);
    *p++ = ':';
    p = putDigits(p, civil.tm_min, 2);
    *p++ = ':';
    p = putDigits(p, civil.tm_sec, 2);
  } else {
    // Years that do not fit four digits cannot go through putDigits. snprintf's count leaves out
    // its terminating null, so the zone suffix overwrites that.
    p += std::snprintf(buffer, rfc3339Room, "%04ld-%02d-%02dT%02d:%02d:%02d", year,
                       civil.tm_mon + 1, civil.tm_mday, civil.tm_hour, civil.tm_min, civil.tm_sec);
  }
  if (time.utcOffsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    // The sign is written separately, so the divisions work on a positive number: -12600 gives
    // '-', 12600 / 3600 = 3 and 210 % 60 = 30, hence "-03:30".
    const long offset = time.utcOffsetSeconds < 0 ? -time.utcOffsetSeconds : time.utcOffsetSeconds;
    *p++ = time.utcOffsetSeconds < 0 ? '-' : '+';
    p = putDigits(p, offset / 3600, 2);
    *p++ = ':';
    p = putDigits(p, offset / 60 % 60, 2);
  }
  return p;
}

int colourOf(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return 31;
    case Level::Warn:
      return 33;
    case Level::Info:
      return 36;
    case Level::Debug:
    case Level::Trace:
      return 37;
  }
  return 37;
}

// Counts decoded runes rather than bytes, so that a two-byte letter takes one column of the
// terminal padding.
std::size_t runeCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) at += detail::decodeRune(text, at).width;
  return count;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    const detail::Rune rune = detail::decodeRune(text, at);
    // Advances before the validity check, so an undecodable sequence is also stepped over and the
    // loop moves on.
    at += rune.width;
    if (!rune.valid) {
      out += "\\ufffd";
      continue;
    }
    const char32_t r = rune.value;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      out += "\\u";
      out += hex[(r >> 12) & 0xF];
      out += hex[(r >> 8) & 0xF];
      out += hex[(r >> 4) & 0xF];
      out += hex[r & 0xF];
    } else {
      detail::appendUtf8(out, r);
    }
  }
  out += '"';
}

}  // namespace

LocalTime localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff is the offset in force at this very moment, daylight saving included.
  return {now, local.tm_gmtoff};
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

std::string rfc3339(LocalTime time) {
  char buffer[rfc3339Room];
  // The buffer is not null-terminated in general, so the returned end pointer sets the length.
  return std::string(buffer, putRfc3339(buffer, time));
}

std::string textValue(std::string_view value) {
  std::string out;
  appendTextValue(out, value);
  return out;
}

std::string formatText(const Entry& entry) {
  std::string out;
  out.reserve(96 + entry.message.size() + entry.source.size());
  char time[rfc3339Room];
  appendField(out, "time", std::string_view(time, putRfc3339(time, entry.time)));
  appendField(out, "level", levelName(entry.level));
  // An empty message drops the field here, whereas the JSON form keeps it as an empty string.
  if (!entry.message.empty()) appendField(out, "msg", entry.message);
  appendField(out, "source", entry.source);
  out += '\n';
  return out;
}

std::string formatTerminal(const Entry& entry) {
  const int colour = colourOf(entry.level);
  std::string_view message = entry.message;
  // A final line break would otherwise push the padding and the source field onto the next line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

  // Four letters keep the column even: "warning" becomes WARN. The case shift below relies on
  // level names being lower-case ASCII letters.
  std::string level(levelName(entry.level).substr(0, 4));
  for (char& c : level) c = static_cast<char>(c - 'a' + 'A');

  char head[64];
  // At most 36 characters even with a 20-character number, so the result is never cut and length
  // can be trusted as the string's size.
  const int length = std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld] ", colour,
                                   level.c_str(), static_cast<long long>(entry.secondsSinceStart));
  std::string out(head, static_cast<std::size_t>(length));
  out += message;
  // Lines up the source field: a message of 40 runes gets 4 blanks, one of 44 or more gets none.
  for (std::size_t width = runeCount(message); width < 44; ++width) out += ' ';

  char key[32];
  const int keyLength = std::snprintf(key, sizeof key, " \x1b[%dmsource\x1b[0m=", colour);
  out.append(key, static_cast<std::size_t>(keyLength));
  out += textValue(entry.source);
  out += '\n';
  return out;
}

std::string formatJson(const Entry& entry) {
  std::string out;
  out.reserve(80 + entry.message.size());
  out += "{\"level\":";
  appendJsonString(out, levelName(entry.level));
  out += ",\"msg\":";
  appendJsonString(out, entry.message);
  out += ",\"source\":";
  appendJsonString(out, entry.source);
  out += ",\"time\":";
  appendJsonString(out, rfc3339(entry.time));
  out += "}\n";
  return out;
}

std::string sourceOf(std::string_view file, std::uint_least32_t line) {
  const std::size_t slash = file.find_last_of('/');
  // A path without a slash is kept whole.
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string out(file);
  out += ':';
  out += std::to_string(line);
  return out;
}

}  // namespace tessellon::log
