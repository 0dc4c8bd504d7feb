#pragma once

// Dispatch of requests by path. A pattern matches its path exactly; a pattern
// ending in "/" also matches every path below it, the longest such pattern
// winning, and a request for it without the final slash is redirected there.
// Paths not in canonical form are redirected to it first (query kept).
// Anything else is answered 404.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/message.h"

namespace tessellon::http {

class Router {
 public:
  // Refuses a pattern no request could reach (empty, not beginning with "/",
  // not in canonical form) and one registered before.
  MaybeError handle(std::string pattern, Handler handler);

  Response serve(const Request& request) const;
  // Whether serve() would answer the request with the handler of `pattern`
  // (rather than a redirect, a 404 or another handler).
  bool reaches(const Request& request, std::string_view pattern) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };

  const Route* exact(std::string_view path) const;
  const Route* match(std::string_view path) const;
  // The route whose handler answers the request; none when it is redirected
  // (to `clean`, or `clean` and a slash) or not found.
  const Route* answering(const Request& request, std::string& clean) const;
  bool redirectsToSlash(std::string_view path) const;

  std::vector<Route> routes_;
};

// The 301 answer pointing at a decoded path, the raw query kept; 414 when
// the Location would be longer than 8 KiB.
Response redirectResponse(const Request& request, std::string_view path);

}  // namespace tessellon::http
