#include "platform/web/web_reload.h"

#include <algorithm>
#include <vector>

#include "platform/log/log.h"

namespace tessellon::http {
namespace {

std::string counted(std::size_t count, const std::string& one) {
  return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
}

std::string authentication(const WebConfig& config) {
  if (config.basicAuthUsers.empty()) return "without basic authentication";
  return "with basic authentication for " + counted(config.basicAuthUsers.size(), "user");
}

// A file caught half rewritten in place (truncated, then written) reads as
// one with fewer sections: what it would switch off is refused rather than
// taken for an operator's wish.
std::optional<std::string> weakens(const WebConfig& before, const WebConfig& next,
                                   const std::optional<TlsSettings>& servedTls) {
  if (servedTls && !next.tls) return "has no tls_server_config while the endpoint serves TLS";
  if (!before.basicAuthUsers.empty() && next.basicAuthUsers.empty()) {
    return "names no basic_auth_users while the endpoint asks " +
           counted(before.basicAuthUsers.size(), "user") + " for basic authentication";
  }
  return std::nullopt;
}

template <class T, class Key>
std::vector<T> sortedBy(std::vector<T> items, Key key) {
  std::ranges::sort(items, {}, key);
  return items;
}

// What changed between the users and headers enforced and the new ones, in
// counts (never a hash); nothing when the same are enforced.
std::optional<std::string> changeOf(const WebConfig& before, const WebConfig& next) {
  auto hashOf = [](const WebConfig& config, const std::string& name) -> const std::string* {
    for (const BasicAuthUser& user : config.basicAuthUsers) {
      if (user.name == name) return &user.bcryptHash;
    }
    return nullptr;
  };
  std::size_t added = 0, removed = 0, rehashed = 0;
  for (const BasicAuthUser& user : next.basicAuthUsers) {
    const std::string* old = hashOf(before, user.name);
    added += old == nullptr;
    rehashed += old != nullptr && *old != user.bcryptHash;
  }
  for (const BasicAuthUser& user : before.basicAuthUsers) {
    removed += hashOf(next, user.name) == nullptr;
  }
  using Header = std::pair<std::string, std::string>;
  const bool headersChanged =
      sortedBy(before.headers, &Header::first) != sortedBy(next.headers, &Header::first);
  std::vector<std::string> parts;
  if (before.basicAuthUsers.empty() && !next.basicAuthUsers.empty()) {
    parts.push_back("basic authentication now asked for " +
                    counted(next.basicAuthUsers.size(), "user"));
  } else if (added + removed + rehashed > 0) {
    parts.push_back("basic authentication users " + std::to_string(added) + " added, " +
                    std::to_string(removed) + " removed, " + std::to_string(rehashed) +
                    " with a new password hash");
  }
  if (headersChanged) {
    parts.push_back(counted(next.headers.size(), "extra header") +
                    (next.headers.size() == before.headers.size()
                         ? " with other names or values"
                         : " where there were " + std::to_string(before.headers.size())));
  }
  if (parts.empty()) return std::nullopt;
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

}  // namespace

void logWebConfigInUse(const WebConfig& config, std::string_view listenAddress) {
  if (!config.tls && config.basicAuthUsers.empty()) return;
  log::info(std::string("Serving ") + (config.tls ? "TLS" : "plain HTTP") + " on " +
            std::string(listenAddress) + " " + authentication(config));
}

void reloadWebConfig(const std::string& path, const std::optional<TlsSettings>& servedTls,
                     WebGuard& guard) {
  auto loaded = loadWebConfig(path);
  if (loaded.error) {
    log::error("SIGHUP: " + loaded.error->message + "; the previous web configuration stays");
    return;
  }
  const WebConfig before = guard.enforced();
  if (std::optional<std::string> weakening = weakens(before, loaded.value, servedTls)) {
    log::error("SIGHUP: web config file " + log::quote(path) + " " + *weakening +
               "; the previous web configuration stays (restart the exporter to serve it)");
    return;
  }
  guard.reload(loaded.value);
  log::info("SIGHUP: web config file " + log::quote(path) + " read again, " +
            authentication(loaded.value) + " and " +
            counted(loaded.value.headers.size(), "extra header"));
  if (std::optional<std::string> change = changeOf(before, loaded.value)) {
    log::warn("SIGHUP: what the endpoint enforces changed with web config file " +
              log::quote(path) + ": " + *change);
  }
  if (loaded.value.tls != servedTls) {
    log::warn("SIGHUP: the TLS settings of web config file " + log::quote(path) +
              " changed; they take effect only when the exporter is restarted");
  }
}

}  // namespace tessellon::http
