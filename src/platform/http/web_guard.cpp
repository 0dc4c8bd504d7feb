/*
 * Wraps a handler so that a refused request never reaches it; the configured headers are applied
 * last, to whichever response came out.
 */
#include "platform/http/web_guard.h"

#include <memory>
#include <utility>

#include "platform/http/basic_auth.h"

namespace tessellon::http {
namespace {

Response unauthorized() {
  Response response = errorResponse(401, "Unauthorized");
  response.headers.emplace_back("WWW-Authenticate", "Basic");
  return response;
}

void setHeader(Response& response, const std::string& name, const std::string& value) {
  // Every header of that name goes first, so a configured value replaces the handler's own instead
  // of appearing beside it.
  std::erase_if(response.headers,
                [&](const auto& header) { return sameHeaderName(header.first, name); });
  response.headers.emplace_back(name, value);
}

}  // namespace

Handler guardedHandler(const WebConfig& config, Handler inner) {
  if (config.basicAuthUsers.empty() && config.headers.empty()) return inner;
  std::shared_ptr<const BasicAuth> auth;
  // Shared, so copies of the returned closure use one BasicAuth. Without users it stays null and
  // every request passes.
  if (!config.basicAuthUsers.empty()) auth = std::make_shared<BasicAuth>(config.basicAuthUsers);
  return [auth, headers = config.headers, inner = std::move(inner)](const Request& request) {
    Response response = auth && !auth->allows(request) ? unauthorized() : inner(request);
    for (const auto& [name, value] : headers) setHeader(response, name, value);
    return response;
  };
}

}  // namespace tessellon::http
