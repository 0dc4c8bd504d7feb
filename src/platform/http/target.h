#pragma once

// The request target and the Host field: what the request line names, in
// origin-form ("/metrics?a") or absolute-form ("http://host/metrics?a", the
// form proxies send), and whether a Host value is an authority at all.

#include <optional>
#include <string>
#include <string_view>

namespace tessellon::http {

struct RequestTarget {
  std::string path;   // percent-decoded; "/" for an absolute-form target without one
  std::string query;  // raw, without the "?"
};

// None for an absolute-form http or https target whose authority is not a
// host (an empty one, or one with user information). Any other target is
// taken as a path and its query.
std::optional<RequestTarget> readTarget(std::string_view target);

// uri-host [":" port]: a registered name or IPv4 address, or an IP literal
// in brackets; empty is allowed.
bool isHostValue(std::string_view value);

// A path with its %XX escapes decoded; a "%" not followed by two hex digits
// stays as it is.
std::string decodePercent(std::string_view text);

}  // namespace tessellon::http
