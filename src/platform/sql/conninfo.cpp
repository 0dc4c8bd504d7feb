// Connection settings shown in logs, never with the password.

#include <cstring>
#include <string>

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

}  // namespace

std::string maskPassword(std::string_view connectionString) {
  Settings settings;
  if (!parsed(connectionString, settings)) return kUnparsable;
  return render(settings);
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
