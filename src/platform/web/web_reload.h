#pragma once

// The web configuration in the log: what the endpoint enforces, once at
// start-up, and the outcome of reading the file again while serving.

#include <optional>
#include <string>
#include <string_view>

#include "platform/tls/tls_settings.h"
#include "platform/web/web_config.h"
#include "platform/web/web_guard.h"

namespace tessellon::http {

// One info line when the configuration turns TLS or basic authentication
// on: which address serves TLS, how many users there are. Nothing otherwise.
void logWebConfigInUse(const WebConfig& config, std::string_view listenAddress);

// Reads the file again and gives its users and headers to the guard for the
// requests from now on, with one info line, and a warning when that changes
// the users or headers enforced. A file that cannot be used is logged as an
// error and changes nothing; so is one that would leave no users where there
// were some, or no TLS where it is served (switching either off needs a
// restart). TLS settings are fixed while the listener lives: a change of
// them is logged as needing a restart.
void reloadWebConfig(const std::string& path, const std::optional<TlsSettings>& servedTls,
                     WebGuard& guard);

}  // namespace tessellon::http
