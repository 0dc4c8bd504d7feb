#pragma once

// Basic authentication against bcrypt hashes. A request passes when its
// Authorization header carries the name and password of a configured user.
// bcrypt is slow by design, so the outcome of a check, success or failure, is
// remembered for a short while under a keyed digest of name and password
// (never the password itself): repeating a wrong password costs nothing
// more. A remembered success lasts as long as it keeps being used, so a
// scraper that asks more often than the lifetime never pays a bcrypt again,
// and one made for new users keeps the outcomes of the users whose hash
// stayed the same. A check that is not remembered costs a full bcrypt, for a name that
// exists or not alike, so the time taken does not tell which names exist.
// Only one bcrypt runs at a time in the whole process, so a flood of new
// wrong passwords costs one core at most, and a request whose outcome is
// remembered never waits behind one.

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
#include "platform/web/web_config.h"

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
  // Whether the password matches the hash; bcrypt unless a test says otherwise.
  using Verify = std::function<bool(const std::string& password, const std::string& hash)>;

  static constexpr std::chrono::seconds cacheLifetime{120};
  // How many outcomes are remembered at most, each kind on its own, so that
  // a flood of wrong passwords neither grows memory nor pushes out the
  // scrapers' successes.
  static constexpr std::size_t rememberedSuccesses = 64;
  static constexpr std::size_t rememberedFailures = 1024;

  explicit BasicAuth(std::vector<BasicAuthUser> users, Clock clock = std::chrono::steady_clock::now,
                     Verify verify = {});
  // For the users of a reloaded file: the clock, the verifier and the
  // outcomes remembered for names whose hash did not change (or that are
  // unknown to both) come from `previous`.
  BasicAuth(std::vector<BasicAuthUser> users, const BasicAuth& previous);

  // Safe to call from many threads at once.
  bool allows(const Request& request) const;
  bool allows(const Credentials& credentials) const;

  // The remembered outcome of these credentials; nothing when a check is
  // due. Never runs bcrypt.
  std::optional<bool> remembered(const Credentials& credentials) const;
  // A keyed digest of these credentials that tells them again, as long as
  // this BasicAuth and those made from it on reloads live; nothing when
  // digests are not kept (no randomness for the key).
  std::optional<std::array<unsigned char, 32>> mark(const Credentials& credentials) const;
  // Runs the check (waiting for its turn) and remembers its outcome, unless
  // another thread remembered one meanwhile.
  bool check(const Credentials& credentials) const;

  // How many bcrypt verifications ran so far.
  std::uint64_t verifications() const { return verifications_.load(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Remembered {
    Digest key;
    Digest name;  // digest of the name alone, to tell whose outcome it is
    std::chrono::steady_clock::time_point until;
  };

  // Keyed with a secret made at start, so the digests in memory say nothing
  // without it.
  Digest digest(std::string_view user, std::string_view password) const;
  std::optional<bool> lookUp(const Digest& key) const;
  void remember(const Digest& key, const Digest& name, bool allowed) const;
  // The hash of the user of that name digest; null for a name unknown here.
  const std::string* hashOf(const Digest& name) const;
  void keepUnchanged(const BasicAuth& previous);
  // Waits for the turn, then verifies unless the outcome came meanwhile.
  bool checkOnce(const Digest& key, const Credentials& credentials) const;
  bool verify(const Credentials& credentials) const;

  std::vector<BasicAuthUser> users_;
  std::vector<Digest> nameDigests_;
  std::string unknownUserHash_;  // as costly as the costliest configured hash
  Clock clock_;
  Verify verify_;
  std::array<unsigned char, 32> cacheSecret_{};
  bool cacheDisabled_ = false;
  mutable std::mutex mu_;  // the two lists below, held only to look or add
  mutable std::vector<Remembered> successes_;
  mutable std::vector<Remembered> failures_;
  mutable std::atomic<std::uint64_t> verifications_{0};
};

}  // namespace tessellon::http
