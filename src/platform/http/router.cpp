/*
 * Holds a flat list of patterns and picks, by linear search over the request's path, a handler, a
 * redirect or a 404. handle() fills the list and serve() reads it without a lock, so registration
 * belongs before serving. serve() and reaches() both decide through answering(), which keeps their
 * verdicts in step.
 */
#include "platform/http/router.h"

#include "platform/http/path.h"
#include "platform/log/log.h"

namespace tessellon::http {
namespace {

// The longest Location a redirect carries. The head of a request may be far
// longer, and escaping and the HTML body would send it back several times
// over; a target that long is answered 414 instead.
constexpr std::size_t maxLocationBytes = 8 * 1024;

}  // namespace

MaybeError Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    return Error{"path " + log::quote(pattern) + " does not begin with \"/\""};
  }
  if (std::string clean = cleanPath(pattern); clean != pattern) {
    return Error{"path " + log::quote(pattern) + " is not in canonical form (" + log::quote(clean) +
                 "), so no request could reach it"};
  }
  if (exact(pattern) != nullptr) {
    return Error{"path " + log::quote(pattern) + " is registered twice"};
  }
  routes_.push_back({std::move(pattern), std::move(handler)});
  return std::nullopt;
}

Response Router::serve(const Request& request) const {
  std::string clean;
  if (const Route* route = answering(request, clean)) return route->handler(request);
  // No route means a redirect or a 404, told apart from here on. The slash is tried first: a path
  // that cleans to "/a/b" when only "/a/b/" is registered gets there in one redirect, not two.
  if (redirectsToSlash(clean)) return redirectResponse(request, clean + "/");
  if (clean != request.path) return redirectResponse(request, clean);
  return errorResponse(404, "404 page not found");
}

bool Router::reaches(const Request& request, std::string_view pattern) const {
  std::string clean;
  const Route* route = answering(request, clean);
  return route != nullptr && route->pattern == pattern;
}

const Router::Route* Router::answering(const Request& request, std::string& clean) const {
  clean = cleanPath(request.path);
  if (redirectsToSlash(clean) || clean != request.path) return nullptr;
  return match(request.path);
}

const Router::Route* Router::exact(std::string_view path) const {
  for (const Route& route : routes_) {
    if (route.pattern == path) return &route;
  }
  return nullptr;
}

const Router::Route* Router::match(std::string_view path) const {
  if (const Route* route = exact(path)) return route;
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    // For "/api/v1" both "/" and "/api/" match and the longer wins; "/apis" does not begin with
    // "/api/". Two different patterns of equal length cannot both begin the same path, so the
    // order of registration does not matter.
    if (route.pattern.back() == '/' && path.starts_with(route.pattern) &&
        (best == nullptr || route.pattern.size() > best->pattern.size())) {
      best = &route;
    }
  }
  return best;
}

bool Router::redirectsToSlash(std::string_view path) const {
  // The path must not be empty, as back() reads its last character. With both "/a" and "/a/"
  // registered, "/a" is served as it is.
  if (path.back() == '/' || exact(path) != nullptr) return false;
  return exact(std::string(path) + "/") != nullptr;
}

Response redirectResponse(const Request& request, std::string_view path) {
  std::string location = escapePath(path);
  if (!request.query.empty()) location.append("?").append(escapeQuery(request.query));
  if (location.size() > maxLocationBytes) return errorResponse(414, "414 URI too long");

  Response response;
  response.status = 301;
  response.headers.emplace_back("Location", location);
  if (request.method == "GET" || request.method == "HEAD") {
    response.contentType = "text/html; charset=utf-8";
    response.body = "<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n";
  }
  return response;
}

}  // namespace tessellon::http
