/*
 * Decides whether Basic credentials belong to a configured user, running the verifier only when
 * the outcome is not remembered. The header is decoded into name and password, both go into one
 * keyed digest, and lookUp searches the two outcome lists for it. On a miss checkOnce takes the
 * process-wide turn, looks again, verifies, and remembers the outcome before giving the turn up.
 * Where both locks are held the turn is taken first, and mu_ is not held while the verifier runs.
 */
#include "platform/web/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>

namespace tessellon::http {
namespace {

// Strict decoding: the length must be a multiple of four and padding may stand only at the very
// end. "YTpi" gives "a:b", "YTo=" gives "a:", and empty text gives an empty string.
std::optional<std::string> decodeBase64(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    unsigned value = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // A '=' in third place is let through here; if the fourth is then a digit, the padding check
      // below refuses the text.
      if (c == '=' && last && j >= 2 && (padding > 0 || j == 2 || text[i + 3] == '=')) {
        ++padding;
        // Padding still shifts, so that value holds 24 bits and the bytes sit at the same places
        // in each group.
        value <<= 6;
        continue;
      }
      const std::size_t digit = alphabet.find(c);
      if (digit == std::string_view::npos || padding > 0) return std::nullopt;
      value = (value << 6) | static_cast<unsigned>(digit);
    }
    out += static_cast<char>(value >> 16);
    if (padding < 2) out += static_cast<char>((value >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(value & 0xff);
  }
  return out;
}

bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A hash that matches no password, of the given cost: checking a name that
// does not exist takes as long as checking one that does.
std::string unknownUserHash(const std::vector<BasicAuthUser>& users) {
  std::string cost = "04";
  // The cost is the two digits after "$2b$", so hashes must be at least that long. Two-digit
  // strings compare like numbers: costs 10 and 12 give "12".
  for (const BasicAuthUser& user : users) cost = std::max(cost, user.bcryptHash.substr(4, 2));
  return "$2b$" + cost + "$abcdefghijklmnopqrstuuPp7HPfoAs8I2dCQCQ/fW7zEJv8I8C8e";
}

bool bcryptMatches(const std::string& password, const std::string& hash) {
  // libcrypt reads the password up to its first NUL byte: one holding a NUL
  // would be taken for a shorter one.
  const bool hasNul = password.find('\0') != std::string::npos;
  auto data = std::make_unique<crypt_data>();
  // The stored hash is passed as the setting, so its own cost and salt are used and a right
  // password reproduces it whole. A null result counts as no match.
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  const bool same = out != nullptr && sameBytes(out, hash);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));  // the password went through it
  return same && !hasNul;
}

}  // namespace

std::optional<Credentials> basicCredentials(std::string_view authorization) {
  constexpr std::string_view scheme = "Basic ";
  if (authorization.size() < scheme.size() ||
      !sameHeaderName(authorization.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  auto decoded = decodeBase64(authorization.substr(scheme.size()));
  if (!decoded) return std::nullopt;
  // Only the first colon separates: "a:b:c" is user "a" with password "b:c". Either part may be
  // empty.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

namespace {

// One bcrypt at a time in the whole process, whichever guard asks.
std::mutex& bcryptTurn() {
  static std::mutex turn;
  return turn;
}

}  // namespace

BasicAuth::BasicAuth(std::vector<BasicAuthUser> users, Clock clock, Verify verify)
    : users_(std::move(users)),
      unknownUserHash_(unknownUserHash(users_)),
      clock_(std::move(clock)),
      verify_(verify ? std::move(verify) : Verify(bcryptMatches)) {
  if (RAND_bytes(cacheSecret_.data(), static_cast<int>(cacheSecret_.size())) != 1) {
    // Without randomness nothing is remembered under a guessable key:
    // every request then pays its bcrypt.
    cacheSecret_.fill(0);
    cacheDisabled_ = true;
  }
  // Needs cacheSecret_ filled in first. Entry i belongs to users_[i]; hashOf and verify rely on
  // that pairing.
  for (const BasicAuthUser& user : users_) nameDigests_.push_back(digest(user.name, ""));
}

BasicAuth::BasicAuth(std::vector<BasicAuthUser> users, const BasicAuth& previous)
    : users_(std::move(users)),
      unknownUserHash_(unknownUserHash(users_)),
      clock_(previous.clock_),
      verify_(previous.verify_),
      cacheSecret_(previous.cacheSecret_),
      cacheDisabled_(previous.cacheDisabled_) {
  // The same secret, so that the digests remembered before still match.
  for (const BasicAuthUser& user : users_) nameDigests_.push_back(digest(user.name, ""));
  // Comes last because hashOf reads the name digests filled in just above.
  keepUnchanged(previous);
}

void BasicAuth::keepUnchanged(const BasicAuth& previous) {
  if (cacheDisabled_) return;
  auto unchanged = [&](const Remembered& entry) {
    const std::string* before = previous.hashOf(entry.name);
    const std::string* now = hashOf(entry.name);
    // A name unknown before but configured now loses its remembered failures, so its user is
    // checked afresh; a removed or changed user loses its successes.
    return before == nullptr ? now == nullptr : now != nullptr && *now == *before;
  };
  // Only the previous guard's lists can be in use by other threads; this one is still being
  // constructed.
  std::lock_guard lock(previous.mu_);
  std::ranges::copy_if(previous.successes_, std::back_inserter(successes_), unchanged);
  std::ranges::copy_if(previous.failures_, std::back_inserter(failures_), unchanged);
}

const std::string* BasicAuth::hashOf(const Digest& name) const {
  for (std::size_t i = 0; i < users_.size(); ++i) {
    if (nameDigests_[i] == name) return &users_[i].bcryptHash;
  }
  return nullptr;
}

BasicAuth::Digest BasicAuth::digest(std::string_view user, std::string_view password) const {
  // The name's length first, so that no two pairs give the same input.
  std::string input(8, '\0');
  // Without the length, "ab" with "c" and "a" with "bc" would both be hashed as "abc"; now their
  // first bytes are 2 and 1.
  for (std::size_t i = 0; i < 8; ++i) input[i] = static_cast<char>(user.size() >> (8 * i));
  input.append(user);
  input.append(password);
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), cacheSecret_.data(), static_cast<int>(cacheSecret_.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(), &length);
  OPENSSL_cleanse(input.data(), input.size());
  return out;
}

bool BasicAuth::allows(const Request& request) const {
  auto credentials = basicCredentials(request.header("Authorization"));
  return credentials && allows(*credentials);
}

bool BasicAuth::allows(const Credentials& credentials) const {
  const Digest key = digest(credentials.user, credentials.password);
  if (auto known = lookUp(key)) return *known;
  return checkOnce(key, credentials);
}

// Asking counts as use: a remembered success is extended by lookUp.
std::optional<bool> BasicAuth::remembered(const Credentials& credentials) const {
  return lookUp(digest(credentials.user, credentials.password));
}

std::optional<std::array<unsigned char, 32>> BasicAuth::mark(const Credentials& credentials) const {
  if (cacheDisabled_) return std::nullopt;
  return digest(credentials.user, credentials.password);
}

bool BasicAuth::check(const Credentials& credentials) const {
  return checkOnce(digest(credentials.user, credentials.password), credentials);
}

bool BasicAuth::checkOnce(const Digest& key, const Credentials& credentials) const {
  std::lock_guard turn(bcryptTurn());
  // The same pair may have been checked while this one waited for its turn.
  if (auto known = lookUp(key)) return *known;
  const bool allowed = verify(credentials);
  // Done while the turn is still held, so that the next thread waiting with the same pair finds
  // the outcome instead of running the verifier again.
  remember(key, digest(credentials.user, ""), allowed);
  return allowed;
}

bool BasicAuth::verify(const Credentials& credentials) const {
  // Every name is compared, each in constant time, whatever matches.
  const Digest name = digest(credentials.user, "");
  const BasicAuthUser* found = nullptr;
  for (std::size_t i = 0; i < users_.size(); ++i) {
    const bool same = CRYPTO_memcmp(name.data(), nameDigests_[i].data(), name.size()) == 0;
    // The first match wins, as in hashOf, and the loop goes on.
    if (same && !found) found = &users_[i];
  }
  ++verifications_;
  const bool matches = verify_(credentials.password, found ? found->bcryptHash : unknownUserHash_);
  // An unknown name is refused whatever the verifier answered.
  return found && matches;
}

// Expired entries are passed over here and erased later by remember.
std::optional<bool> BasicAuth::lookUp(const Digest& key) const {
  if (cacheDisabled_) return std::nullopt;
  const auto now = clock_();
  auto holds = [&](const Remembered& entry) {
    return entry.until > now && CRYPTO_memcmp(entry.key.data(), key.data(), key.size()) == 0;
  };
  std::lock_guard lock(mu_);
  if (auto success = std::ranges::find_if(successes_, holds); success != successes_.end()) {
    // Used, so kept: a scraper's login must not run out while it scrapes.
    success->until = now + cacheLifetime;
    return true;
  }
  // Failures are not extended. With the 120-second lifetime, a success from second 0 used at
  // second 100 lasts until 220, while a failure from second 0 still ends at 120.
  if (std::ranges::any_of(failures_, holds)) return false;
  return std::nullopt;
}

void BasicAuth::remember(const Digest& key, const Digest& name, bool allowed) const {
  if (cacheDisabled_) return;
  const auto now = clock_();
  std::lock_guard lock(mu_);
  std::vector<Remembered>& list = allowed ? successes_ : failures_;
  const std::size_t capacity = allowed ? rememberedSuccesses : rememberedFailures;
  // Dropping expired entries and the same key first keeps keys unique within the list and may free
  // a place before a live entry has to go.
  std::erase_if(list,
                [&](const Remembered& entry) { return entry.until <= now || entry.key == key; });
  // Checked before adding, so the list never grows past its capacity.
  if (list.size() >= capacity) {
    // The one unused the longest: successes are kept on use.
    list.erase(std::ranges::min_element(list, {}, &Remembered::until));
  }
  list.push_back({key, name, now + cacheLifetime});
}

}  // namespace tessellon::http
