#include "platform/web/web_guard.h"

#include <optional>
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

WebGuard::WebGuard(const WebConfig& config, CheckLane::Limits lane)
    : rules_(rulesOf(config, nullptr)), lane_(lane) {}

WebGuard::~WebGuard() = default;

std::shared_ptr<const WebGuard::Rules> WebGuard::rulesOf(const WebConfig& config,
                                                         const Rules* previous) {
  auto rules = std::make_shared<Rules>();
  if (!config.basicAuthUsers.empty()) {
    if (previous && previous->auth) {
      rules->auth = std::make_shared<BasicAuth>(config.basicAuthUsers, *previous->auth);
    } else {
      rules->auth = std::make_shared<BasicAuth>(config.basicAuthUsers);
    }
  }
  rules->users = config.basicAuthUsers;
  rules->headers = config.headers;
  return rules;
}

std::shared_ptr<const WebGuard::Rules> WebGuard::current() const {
  std::lock_guard lock(mu_);
  return rules_;
}

void WebGuard::reload(const WebConfig& config) {
  auto rules = rulesOf(config, current().get());  // built outside the lock
  std::lock_guard lock(mu_);
  rules_.swap(rules);
}

WebConfig WebGuard::enforced() const {
  const auto rules = current();
  WebConfig config;
  config.basicAuthUsers = rules->users;
  config.headers = rules->headers;
  return config;
}

bool WebGuard::needsSlowCheck(const Request& request) const {
  const auto rules = current();
  if (!rules->auth) return false;
  const auto credentials = credentialsOf(request);
  // A request without Basic credentials needs no check, as serve refuses it straight away.
  return credentials && !rules->auth->remembered(*credentials);
}

void WebGuard::slowCheck(const Request& request) const {
  const auto rules = current();
  if (!rules->auth) return;
  if (const auto credentials = credentialsOf(request)) rules->auth->check(*credentials);
}

bool WebGuard::startSlowCheck(const Request& request, const std::string& peer,
                              std::function<void()> done) const {
  const auto rules = current();
  auto credentials = rules->auth ? credentialsOf(request) : std::nullopt;
  if (!credentials) {
    done();
    return true;
  }
  // Asked again while not yet checked, these credentials are likely a
  // scraper's, and the lane lets them ahead of a flood from its address.
  const std::optional<CheckLane::Mark> mark = rules->auth->mark(*credentials);
  // What the lane keeps: the two tasks, the credentials and the source.
  const std::size_t bytes = sizeof(Credentials) + 2 * sizeof(done) + peer.size() +
                            credentials->user.size() + credentials->password.size();
  // The rules in force when its turn comes: a reload meanwhile is obeyed.
  auto check = [this, credentials = std::move(*credentials)] {
    if (const auto rules = current(); rules->auth) rules->auth->check(credentials);
  };
  return lane_.submit(checkSource(peer), bytes, std::move(check), std::move(done), mark);
}

bool WebGuard::admitsWithoutCheck(const Request& request) const {
  const auto rules = current();
  if (!rules->auth) return true;
  const auto credentials = credentialsOf(request);
  if (!credentials) return false;
  const std::optional<bool> allowed = rules->auth->remembered(*credentials);
  // Credentials not yet checked and those remembered as wrong both give false.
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
