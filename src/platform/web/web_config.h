#pragma once

// The web configuration file shared by Prometheus exporters (YAML): TLS
// settings (tls_server_config), extra response headers
// (http_server_config.headers) and basic-auth users with their bcrypt hashes
// (basic_auth_users). Read strictly: an unknown key, a value of the wrong
// type, an unknown name, a header the format does not let one set or a hash
// that is not bcrypt is refused with the line it is on.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/tls/tls_settings.h"

namespace tessellon::http {

struct BasicAuthUser {
  std::string name;
  std::string bcryptHash;
};

struct WebConfig {
  // Absent: plain HTTP.
  std::optional<TlsSettings> tls;
  // Added to every response; names in their canonical spelling.
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty: no authentication.
  std::vector<BasicAuthUser> basicAuthUsers;
};

// Parses the text of a file. Relative file names in tls_server_config are
// taken relative to baseDir (the file's directory). Errors never quote a hash.
Result<WebConfig> parseWebConfig(std::string_view yamlText, const std::string& baseDir);

// Reads, parses and checks the file, the TLS certificate and key included
// (they must load and match). The error names the file:
// `web config file "PATH": PROBLEM`.
Result<WebConfig> loadWebConfig(const std::string& path);

}  // namespace tessellon::http
