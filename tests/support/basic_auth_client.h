#pragma once

// What a client of basic authentication sends, for the tests and the
// benchmarks: a bcrypt hash made for the configuration file, and the
// Authorization header of a name and password.

#include <crypt.h>

#include <cstddef>
#include <optional>
#include <string>

namespace tessellon::testing {

// A bcrypt ($2b$) hash of the password at that cost; nothing when libcrypt
// makes none.
inline std::optional<std::string> bcryptHash(const std::string& password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return std::nullopt;
  }
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  if (hash == nullptr || hash[0] == '*') return std::nullopt;
  return std::string(hash);
}

// "Authorization: Basic " and the base-64 of "user:password".
inline std::string basicAuthorization(const std::string& userColonPassword) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < userColonPassword.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(userColonPassword[i]) << 16;
    if (i + 1 < userColonPassword.size())
      v |= static_cast<unsigned char>(userColonPassword[i + 1]) << 8;
    if (i + 2 < userColonPassword.size()) v |= static_cast<unsigned char>(userColonPassword[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < userColonPassword.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < userColonPassword.size() ? alphabet[v & 63] : '=';
  }
  return "Authorization: Basic " + out;
}

}  // namespace tessellon::testing
