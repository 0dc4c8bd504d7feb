// Connection settings shown in logs, never with the password.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/pq.h"
#include "platform/sql/sql.h"

namespace tessellon::sql {
namespace {

constexpr const char* kUnparsable = "(connection string not shown: it does not parse)";
constexpr const char* kMask = "********";

// A value as libpq reads it back: bare when it is a simple word, otherwise in
// single quotes with backslash escapes.
std::string conninfoValue(std::string_view value) {
  bool bare = !value.empty() && value.find_first_of(" \t\n\r\f\v'\\") == std::string_view::npos;
  if (bare) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// The settings the string gives, in libpq's order, or false when it does not
// parse.
bool parsed(std::string_view connectionString, Settings& out) {
  char* error = nullptr;
  detail::ConninfoPtr options(PQconninfoParse(std::string(connectionString).c_str(), &error));
  PQfreemem(error);
  if (!options) return false;
  for (auto* o = options.get(); o->keyword; ++o) {
    if (o->val) out.emplace_back(o->keyword, o->val);
  }
  return true;
}

std::string render(const Settings& settings) {
  std::string out;
  for (const auto& [key, value] : settings) {
    if (!out.empty()) out.push_back(' ');
    out += key + "=" + (key == "password" ? std::string(kMask) : conninfoValue(value));
  }
  return out;
}

// The password as the operator wrote it in a URL: between the first ":" after
// the scheme and the last "@" before the query. libpq stops at the first "@"
// or "/", so with such a character in the password it reads something else.
std::optional<std::string_view> urlPassword(std::string_view connectionString) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (!connectionString.starts_with(scheme)) continue;
    std::string_view rest = connectionString.substr(scheme.size());
    rest = rest.substr(0, rest.find('?'));
    const std::size_t at = rest.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view userinfo = rest.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return userinfo.substr(colon + 1);
  }
  return std::nullopt;
}

// Quoted pieces that are the message's own punctuation, not the string's.
bool punctuation(std::string_view quoted) {
  return quoted == "=" || quoted == "]";
}

// The message up to its first quoted piece that is not punctuation, then a mask.
std::string cutAtFirstQuote(std::string_view message) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = message.find('"', from);
    if (open == std::string_view::npos) return std::string(message);
    const std::size_t close = message.find('"', open + 1);
    if (close != std::string_view::npos &&
        punctuation(message.substr(open + 1, close - open - 1))) {
      from = close + 1;
      continue;
    }
    return std::string(message.substr(0, open)) + "\"" + kMask + "\"";
  }
}

// Masks the quoted pieces that hold one of the secrets.
std::string maskQuoted(std::string_view message, const std::vector<std::string>& secrets) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = message.find('"', from);
    const std::size_t close = open == std::string_view::npos ? open : message.find('"', open + 1);
    if (close == std::string_view::npos) {
      out.append(message.substr(from));
      return out;
    }
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    const bool secret = std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) {
      return quoted.find(s) != std::string_view::npos;
    });
    out.append(message.substr(from, open - from));
    if (secret) {
      out.append("\"").append(kMask).append("\"");
    } else {
      out.append(message.substr(open, close - open + 1));
    }
    from = close + 1;
  }
}

}  // namespace

std::string maskConnectionError(std::string_view message, std::string_view connectionString) {
  Settings settings;
  const auto written = urlPassword(connectionString);
  const bool misread = written && written->find_first_of("@/") != std::string_view::npos;
  if (!parsed(connectionString, settings) || misread) return cutAtFirstQuote(message);
  std::vector<std::string> secrets;
  for (const auto& [key, value] : settings) {
    if (key == "password" && !value.empty()) secrets.push_back(value);
  }
  if (written && !written->empty()) secrets.emplace_back(*written);
  if (secrets.empty()) return std::string(message);
  // A password with a double quote in it would end a quoted piece early:
  // then no quoted piece is trusted.
  for (const std::string& secret : secrets) {
    if (secret.find('"') != std::string::npos) return cutAtFirstQuote(message);
  }
  return maskQuoted(message, secrets);
}

std::string describe(std::string_view connectionString, const Settings& overrides) {
  Settings settings;
  if (!parsed(connectionString, settings)) return kUnparsable;
  for (const auto& [key, value] : overrides) {
    if (value.empty()) continue;  // libpq ignores empty values too
    bool replaced = false;
    for (auto& setting : settings) {
      if (setting.first == key) {
        setting.second = value;
        replaced = true;
      }
    }
    if (!replaced) settings.emplace_back(key, value);
  }
  return render(settings);
}

}  // namespace tessellon::sql
