/*
 * Splits a request target into a percent-decoded path and a raw query, and checks the syntax of
 * host values. readTarget() strips scheme and authority only when an http or https scheme is
 * followed by two slashes; other forms go to pathAndQuery() whole. isHostValue() vets that
 * authority, which is then dropped, and also serves the parser's Host check.
 */
#include "platform/http/target.h"

#include <algorithm>

#include "platform/http/field_syntax.h"

namespace tessellon::http {
namespace {

bool isUnreservedOrSubDelim(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (i + 2 >= name.size() || hexValue(name[i + 1]) < 0 || hexValue(name[i + 2]) < 0) {
        return false;
      }
      i += 2;
    } else if (!isUnreservedOrSubDelim(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

// An empty port passes, so "host:" is accepted.
bool isPort(std::string_view port) {
  return std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

// scheme ":" at the front, the scheme lowered; empty when there is none.
std::string schemeOf(std::string_view target) {
  const std::size_t colon = target.find(':');
  if (colon == 0 || colon == std::string_view::npos) return "";
  const std::string_view scheme = target.substr(0, colon);
  const bool letterFirst = (scheme.front() | 0x20) >= 'a' && (scheme.front() | 0x20) <= 'z';
  const bool schemeChars = std::ranges::all_of(scheme, [](unsigned char c) {
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
  return letterFirst && schemeChars ? lowered(scheme) : "";
}

RequestTarget pathAndQuery(std::string_view target) {
  // The split comes before decoding, so an escaped "?" stays in the path: "/a%3Fb?c" gives the
  // path "/a?b" and the query "c".
  const std::size_t mark = target.find('?');
  return {decodePercent(target.substr(0, mark)),
          mark == std::string_view::npos ? "" : std::string(target.substr(mark + 1))};
}

}  // namespace

std::optional<RequestTarget> readTarget(std::string_view target) {
  const std::string scheme = schemeOf(target);
  // In "host:80" the part before the colon has the shape of a scheme too, hence the comparison by
  // name; such a target becomes the path as a whole.
  if (scheme != "http" && scheme != "https") return pathAndQuery(target);
  std::string_view rest = target.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return pathAndQuery(target);
  rest.remove_prefix(2);
  // When nothing follows the authority the search gives npos; without the min, the substr at
  // authorityEnd below would throw.
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  // isHostValue() accepts an empty name, so an empty authority and one like ":80" are ruled out
  // first.
  if (authority.empty() || authority.front() == ':' || !isHostValue(authority)) {
    return std::nullopt;
  }
  const std::string_view origin = rest.substr(authorityEnd);
  if (origin.starts_with('/')) return pathAndQuery(origin);
  // An authority followed directly by "?x=1" has no path, so the slash is added: "/?x=1" gives the
  // path "/" and the query "x=1".
  std::string rooted(1, '/');
  rooted.append(origin);
  return pathAndQuery(rooted);
}

bool isHostValue(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view literal = value.substr(1, close - 1);
    if (!std::ranges::all_of(
            literal, [](unsigned char c) { return c == ':' || isUnreservedOrSubDelim(c); })) {
      return false;
    }
    const std::string_view after = value.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    port = after.empty() ? after : after.substr(1);
    return isPort(port);
  }
  const std::size_t colon = value.find(':');
  // The first colon splits, so "a:1:2" leaves "1:2" as its port and fails; a host that itself
  // contains colons needs the brackets.
  if (colon != std::string_view::npos) port = value.substr(colon + 1);
  return isRegName(value.substr(0, colon)) && isPort(port);
}

std::string decodePercent(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands. The text is decoded in one pass:
    // "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

}  // namespace tessellon::http
