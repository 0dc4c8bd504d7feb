#pragma once

// Just enough of a URL parser for the log target setting: scheme, opaque
// part or authority and path, query and fragment, with the usual errors for
// control characters, bad percent escapes and a colon in a scheme-less path.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessellon::log {

struct Url {
  std::string scheme;  // lower case; empty when the text has none
  std::string opaque;  // "stderr" in "logger:stderr", kept escaped
  std::string host;    // "h" in "logger://h/p", unescaped
  std::string path;    // unescaped
  std::string rawQuery;
  std::string fragment;  // unescaped

  // The first value of a query parameter, unescaped; "" when absent.
  std::string queryValue(std::string_view key) const;
};

// Errors read: parse "<text quoted>": <reason>.
Result<Url> parseUrl(std::string_view text);

}  // namespace tessellon::log
