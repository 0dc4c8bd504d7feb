#include "platform/web/web_guard.h"

#include <utility>

#include "platform/log/log.h"
#include "platform/web/basic_auth.h"

namespace tessellon::http {
namespace {

Response unauthorized() {
  Response response = errorResponse(401, "Unauthorized");
  response.headers.emplace_back("WWW-Authenticate", "Basic");
  return response;
}

std::optional<Credentials> credentialsOf(const Request& request) {
  return basicCredentials(request.header("Authorization"));
}

// Quiet at the default level: a flood of wrong passwords must not flood the
// log too. The password never appears.
void logRefusal(const std::optional<Credentials>& credentials) {
  if (!log::enabled(log::Level::Debug)) return;
  if (credentials) {
    log::debug("basic authentication refused for user " + log::quote(credentials->user));
  } else {
    log::debug("basic authentication refused: no Basic credentials");
  }
}

}  // namespace

WebGuard::WebGuard(const WebConfig& config) : rules_(rulesOf(config)) {}

WebGuard::~WebGuard() = default;

std::shared_ptr<const WebGuard::Rules> WebGuard::rulesOf(const WebConfig& config) {
  auto rules = std::make_shared<Rules>();
  if (!config.basicAuthUsers.empty()) {
    rules->auth = std::make_shared<BasicAuth>(config.basicAuthUsers);
  }
  rules->headers = config.headers;
  return rules;
}

std::shared_ptr<const WebGuard::Rules> WebGuard::current() const {
  std::lock_guard lock(mu_);
  return rules_;
}

void WebGuard::reload(const WebConfig& config) {
  auto rules = rulesOf(config);  // built outside the lock
  std::lock_guard lock(mu_);
  rules_.swap(rules);
}

bool WebGuard::needsSlowCheck(const Request& request) const {
  const auto rules = current();
  if (!rules->auth) return false;
  const auto credentials = credentialsOf(request);
  return credentials && !rules->auth->remembered(*credentials);
}

void WebGuard::slowCheck(const Request& request) const {
  const auto rules = current();
  if (!rules->auth) return;
  if (const auto credentials = credentialsOf(request)) rules->auth->check(*credentials);
}

bool WebGuard::admitsWithoutCheck(const Request& request) const {
  const auto rules = current();
  if (!rules->auth) return true;
  const auto credentials = credentialsOf(request);
  if (!credentials) return false;
  const std::optional<bool> allowed = rules->auth->remembered(*credentials);
  return allowed.value_or(false);
}

Response WebGuard::serve(const Request& request, const Handler& inner) const {
  const auto rules = current();
  Response response;
  if (rules->auth) {
    const auto credentials = credentialsOf(request);
    if (credentials && rules->auth->allows(*credentials)) {
      response = inner(request);
    } else {
      logRefusal(credentials);
      response = unauthorized();
    }
  } else {
    response = inner(request);
  }
  return response;
}

std::shared_ptr<const HeaderFields> WebGuard::headers() const {
  auto rules = current();
  return {rules, &rules->headers};
}

Handler guardedHandler(const WebConfig& config, Handler inner) {
  if (config.basicAuthUsers.empty()) return inner;
  auto guard = std::make_shared<const WebGuard>(config);
  return [guard, inner = std::move(inner)](const Request& request) {
    return guard->serve(request, inner);
  };
}

}  // namespace tessellon::http
