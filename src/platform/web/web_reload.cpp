#include "platform/web/web_reload.h"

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
  guard.reload(loaded.value);
  log::info("SIGHUP: web config file " + log::quote(path) + " read again, " +
            authentication(loaded.value) + " and " +
            counted(loaded.value.headers.size(), "extra header"));
  if (loaded.value.tls != servedTls) {
    log::warn("SIGHUP: the TLS settings of web config file " + log::quote(path) +
              " changed; they take effect only when the exporter is restarted");
  }
}

}  // namespace tessellon::http
