#pragma once

// Basic authentication against bcrypt hashes. A request passes when its
// Authorization header carries the name and password of a configured user.
// bcrypt is slow by design, so a successful check is remembered for a short
// while under a keyed digest of name and password (never the password
// itself); a failed one always costs a full bcrypt, for a name that exists or
// not alike, so the time taken does not tell which names exist.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"
#include "platform/http/web_config.h"

namespace tessellon::http {

// User name and password of an "Authorization: Basic ..." value; nothing
// when it is not one (another scheme, bad base-64, no colon).
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> basicCredentials(std::string_view authorization);

class BasicAuth {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds cacheLifetime{120};

  explicit BasicAuth(std::vector<BasicAuthUser> users,
                     Clock clock = std::chrono::steady_clock::now);

  // Safe to call from many threads at once.
  bool allows(const Request& request) const;
  bool allows(const Credentials& credentials) const;

  // How many bcrypt verifications ran so far.
  std::uint64_t verifications() const { return verifications_.load(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Remembered {
    Digest key;
    std::chrono::steady_clock::time_point until;
  };

  // Keyed with a secret made at start, so the digests in memory say nothing
  // without it.
  Digest digest(std::string_view user, std::string_view password) const;
  bool remembered(const Digest& key) const;
  void remember(const Digest& key) const;

  std::vector<BasicAuthUser> users_;
  std::vector<Digest> nameDigests_;
  std::string unknownUserHash_;  // as costly as the costliest configured hash
  Clock clock_;
  std::array<unsigned char, 32> cacheSecret_{};
  bool cacheDisabled_ = false;
  mutable std::mutex mu_;
  mutable std::vector<Remembered> cache_;
  mutable std::atomic<std::uint64_t> verifications_{0};
};

}  // namespace tessellon::http
