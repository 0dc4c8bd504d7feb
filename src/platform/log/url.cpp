/*
 * Takes a URL apart by cutting at its delimiters first and decoding percent escapes afterwards, so
 * an escaped delimiter never splits anything. parseUrl removes the fragment, then parseInto takes
 * scheme and query and ends with either an opaque part or a host and path. The query and the
 * opaque part stay escaped; queryValue decodes pairs each time it is asked. Reasons from the inner
 * steps are wrapped by parseUrl with the quoted input.
 */
#include "platform/log/url.h"

#include <algorithm>

#include "platform/log/log.h"

namespace tessellon::log {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Percent-decoding; plusIsBlank for query components.
Result<std::string> unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A missing digit at the end of the text counts as a bad one, so "%4" is an error, while
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        return {"", Error{"invalid URL escape " + quote(text.substr(i, 3))}};
      }
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return {std::move(out), std::nullopt};
}

// The scheme and the rest, or an empty scheme when the text has none.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isLetter(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with these, so the text counts as having none. "1a:b" is therefore
      // returned whole, and parseInto then rejects the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return {{}, Error{"missing protocol scheme"}};
      std::string scheme(text.substr(0, i));
      // Setting bit 0x20 lowers letters and leaves digits, '+', '-' and '.' alone, as they already
      // have it.
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](char ch) { return static_cast<char>(ch | 0x20); });
      return {{std::move(scheme), text.substr(i + 1)}, std::nullopt};
    }
    break;
  }
  return {{std::string(), text}, std::nullopt};
}

MaybeError parseInto(std::string_view text, Url& url) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Error{"net/url: invalid control character in URL"};
    }
  }
  auto scheme = splitScheme(text);
  if (scheme.error) return scheme.error;
  url.scheme = std::move(scheme.value.first);
  std::string_view rest = scheme.value.second;

  // The query goes before the opaque part is taken, so "logger:syslog?local=7" yields the opaque
  // part "syslog" and the raw query "local=7".
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (!url.scheme.empty() && !rest.starts_with('/')) {
    url.opaque = std::string(rest);
    return std::nullopt;
  }
  if (url.scheme.empty()) {
    const std::string_view firstSegment = rest.substr(0, rest.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) {
      return Error{"first path segment in URL cannot contain colon"};
    }
  }
  // "//h/p" gives host "h" and leaves "/p": the slash stays with the path. Without a further slash
  // the path is empty.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    auto host = unescape(rest.substr(0, slash), false);
    if (host.error) return host.error;
    url.host = std::move(host.value);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto path = unescape(rest, false);
  if (path.error) return path.error;
  url.path = std::move(path.value);
  return std::nullopt;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  Url url;
  std::string_view body = text;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    body = text.substr(0, hash);
    auto fragment = unescape(text.substr(hash + 1), false);
    if (fragment.error)
      return {Url{}, Error{"parse " + quote(text) + ": " + fragment.error->message}};
    url.fragment = std::move(fragment.value);
  }
  if (MaybeError failure = parseInto(body, url)) {
    // Returns a fresh Url, so fields filled before the failure do not reach the caller.
    return {Url{}, Error{"parse " + quote(text) + ": " + failure->message}};
  }
  return {std::move(url), std::nullopt};
}

std::string Url::queryValue(std::string_view key) const {
  std::string_view query = rawQuery;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Moves on before the pair is examined, so the continue statements below cannot loop on the
    // same pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    auto name = unescape(pair.substr(0, equals), true);
    if (name.error || name.value != key) continue;
    // A name without '=' yields "", which callers cannot tell from an absent one. A pair with a
    // bad escape is passed over and a later one can still answer: "json=%zz&json=true" gives
    // "true".
    auto value = unescape(
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
    if (value.error) continue;  // a malformed pair counts as absent
    return value.value;
  }
  return "";
}

}  // namespace tessellon::log
