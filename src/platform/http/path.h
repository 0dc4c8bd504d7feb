#pragma once

// URL path text: the canonical form requests are redirected to, and the
// escaping that makes a decoded path safe to send back in a Location header.

#include <string>
#include <string_view>

namespace tessellon::http {

// The canonical form of a request path: rooted, doubled slashes collapsed,
// "." and ".." segments resolved (never above the root), a final slash kept.
std::string cleanPath(std::string_view path);

// A decoded path as it may appear in a URL: bytes outside the unreserved and
// path-safe characters percent-encoded (so no control byte, blank or "?"
// survives).
std::string escapePath(std::string_view path);

// A raw query made safe for a header: control bytes, blanks and non-ASCII
// bytes percent-encoded, everything else kept as the client sent it.
std::string escapeQuery(std::string_view query);

// Text for an HTML attribute or element: & < > " ' replaced by entities.
std::string escapeHtml(std::string_view text);

}  // namespace tessellon::http
