/*
 * Tests HTTP basic authentication in three layers: reading the Authorization header, checking the
 * password with a memory of outcomes, and the guard that puts both in front of a handler. Small
 * helpers make the users and requests that the tests share. The main measure is the count of
 * verifications, which shows whether an answer was computed or remembered. Where time or
 * concurrency matters, a test passes in its own clock or verifier and steers it between calls.
 */
#include "platform/web/web_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "platform/web/basic_auth.h"

namespace tessellon::http {
namespace {

// bcrypt of "secret" at cost 4, in the three spellings libcrypt verifies.
const std::string secretHash2b = "$2b$04$B4LY.9sxaSfDZgJAMQ07BefYyOuntMvMDlmOpbTns6tVMMtOl6Jum";
// substr(4) cuts off "$2b$" and leaves the cost, salt and digest, so the password stays "secret".
// secretHash2b has to be defined above, since these strings are initialised in order.
const std::string secretHash2y = "$2y$" + secretHash2b.substr(4);
const std::string secretHash2a = "$2a$" + secretHash2b.substr(4);

// "Basic " and the base-64 of the text.
std::string basic(const std::string& userColonPassword) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // i + 2 is compared rather than size() - 2, which would wrap round to a huge number for an empty
  // or one-byte text.
  for (; i + 2 < userColonPassword.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours. "ali"
    // gives v = 0x616C69, whose groups of six bits are 24, 22, 49 and 41: "YWxp".
    const unsigned v = (static_cast<unsigned char>(userColonPassword[i]) << 16) |
                       (static_cast<unsigned char>(userColonPassword[i + 1]) << 8) |
                       static_cast<unsigned char>(userColonPassword[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  const std::size_t rest = userColonPassword.size() - i;
  if (rest > 0) {
    // One byte left makes two characters and "==", two make three and "=". The missing bits are
    // zero: "alice" leaves "ce", which becomes "Y2U=".
    unsigned v = static_cast<unsigned char>(userColonPassword[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(userColonPassword[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return "Basic " + out;
}

Request requestFor(const std::string& path, const std::string& authorization = "") {
  Request request;
  request.method = "GET";
  request.path = path;
  if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
  return request;
}

WebConfig usersConfig() {
  WebConfig config;
  config.basicAuthUsers = {{"alice", secretHash2b}, {"bob", secretHash2y}, {"carol", secretHash2a}};
  return config;
}

TEST(BasicCredentials, ReadsTheHeaderStrictly) {
  struct Case {
    std::string header;
    bool valid;
    std::string user, password;
  };
  // substr(6) takes off the "Basic " that basic() put in front, so that another scheme or spacing
  // can precede the same base-64. The valid cases fix the rules: the scheme may be in any case,
  // the first colon ends the name, and the name or the password may be empty.
  const Case cases[] = {
      {basic("alice:secret"), true, "alice", "secret"},
      {"basic " + basic("alice:secret").substr(6), true, "alice", "secret"},
      {"BASIC " + basic("alice:secret").substr(6), true, "alice", "secret"},
      {basic("alice:"), true, "alice", ""},
      {basic(":secret"), true, "", "secret"},
      {basic("alice:se:cr:et"), true, "alice", "se:cr:et"},
      {basic("alice"), false, "", ""},                               // no colon
      {"Bearer " + basic("alice:secret").substr(6), false, "", ""},  // another scheme
      {"Basic", false, "", ""},
      {"Basic ", false, "", ""},
      {"Basic YWxpY2U6c2VjcmU", false, "", ""},                      // padding missing
      {"Basic YWxpY2U6c2VjcmV0=", false, "", ""},                    // length not a multiple of 4
      {"Basic YWxp=2U6c2VjcmV0", false, "", ""},                     // padding inside
      {"Basic YWxpY2U6c2Vj*mV0", false, "", ""},                     // not base-64
      {"Basic  " + basic("alice:secret").substr(6), false, "", ""},  // two blanks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto credentials = basicCredentials(c.header);
    // Has to be the ASSERT form: it leaves the test on a mismatch, so the lines below never
    // dereference an empty optional.
    ASSERT_EQ(credentials.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(credentials->user, c.user);
    EXPECT_EQ(credentials->password, c.password);
  }
}

TEST(WebGuard, AsksForCredentialsOnEveryPathBeforeTheRouter) {
  Router router;
  ASSERT_FALSE(router.handle("/metrics",
                             [](const Request&) { return plainTextResponse(200, "metrics\n"); }));
  Handler guarded =
      guardedHandler(usersConfig(), [&router](const Request& r) { return router.serve(r); });

  struct Case {
    const char* name;
    std::string path;
    std::string authorization;
    int status;
  };
  // The router's own 404 and 301 may show only with valid credentials; without them those paths
  // get the same 401 as a real one. The length 14 covers the 12 bytes of "alice:secret", the NUL
  // and the "x"; without it the string would end at the NUL and hold the right password.
  const Case cases[] = {
      {"right password", "/metrics", basic("alice:secret"), 200},
      {"$2y$ hash", "/metrics", basic("bob:secret"), 200},
      {"$2a$ hash", "/metrics", basic("carol:secret"), 200},
      {"wrong password", "/metrics", basic("alice:Secret"), 401},
      {"password with a byte more", "/metrics", basic("alice:secret\x01"), 401},
      {"password cut at a NUL byte", "/metrics", basic(std::string("alice:secret\0x", 14)), 401},
      {"unknown user", "/metrics", basic("mallory:secret"), 401},
      {"user name in another case", "/metrics", basic("Alice:secret"), 401},
      {"no credentials", "/metrics", "", 401},
      {"malformed header", "/metrics", "Basic !!!", 401},
      {"another scheme", "/metrics", "Bearer abc", 401},
      {"unknown path without credentials", "/nothing", "", 401},
      {"unknown path with credentials", "/nothing", basic("alice:secret"), 404},
      {"path to clean without credentials", "//metrics", "", 401},
      {"path to clean with credentials", "//metrics", basic("alice:secret"), 301},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = guarded(requestFor(c.path, c.authorization));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(response.header("WWW-Authenticate"), "Basic");
      EXPECT_EQ(response.body, "Unauthorized\n");
      EXPECT_EQ(response.body.find("metrics"), std::string::npos);
    } else {
      EXPECT_EQ(response.header("WWW-Authenticate"), "");
    }
  }
}

// The server puts them on every answer (see the response head tests); the
// guard hands them over.
TEST(WebGuard, HandsTheConfiguredHeadersToTheServer) {
  WebConfig config = usersConfig();
  config.headers = {{"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "deny"}};
  const WebGuard guard(config);
  EXPECT_EQ(*guard.headers(), config.headers);
  EXPECT_TRUE(WebGuard(WebConfig{}).headers()->empty());
}

TEST(WebGuard, NothingConfiguredLeavesTheHandlerAlone) {
  Handler guarded = guardedHandler({}, [](const Request&) {
    Response response = plainTextResponse(200, "x");
    response.headers.emplace_back("X-Own", "1");
    return response;
  });
  const Response response = guarded(requestFor("/metrics"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, (HeaderFields{{"X-Own", "1"}}));
}

// An unknown name has no hash of its own to check against, yet each such login must raise the
// count by one. If it skipped the work, the quicker answer would tell which names exist.
TEST(BasicAuth, UnknownUsersCostABcryptToo) {
  BasicAuth auth(usersConfig().basicAuthUsers);
  EXPECT_FALSE(auth.allows(Credentials{"mallory", "secret"}));
  EXPECT_EQ(auth.verifications(), 1u);
  EXPECT_FALSE(auth.allows(Credentials{"", ""}));
  EXPECT_EQ(auth.verifications(), 2u);
}

TEST(BasicAuth, RemembersFailuresForAShortWhileAndSuccessesWhileTheyAreUsed) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  BasicAuth auth(usersConfig().basicAuthUsers, [&now] { return now; });
  EXPECT_TRUE(auth.allows(Credentials{"alice", "secret"}));
  EXPECT_TRUE(auth.allows(Credentials{"alice", "secret"}));
  EXPECT_EQ(auth.verifications(), 1u);

  // A repeated wrong password costs one bcrypt only, and a success lets no
  // other password in.
  EXPECT_FALSE(auth.allows(Credentials{"alice", "wrong"}));
  EXPECT_FALSE(auth.allows(Credentials{"alice", "wrong"}));
  // remembered() has three results: true and false are kept outcomes, nullopt means that the pair
  // would have to be verified. It runs no bcrypt itself.
  EXPECT_EQ(auth.remembered(Credentials{"alice", "wrong"}), false);
  EXPECT_FALSE(auth.allows(Credentials{"bob", "secret-"}));
  EXPECT_EQ(auth.verifications(), 3u);
  // Name and password are kept apart: "alice" + "secret" is not "alic" + "esecret".
  EXPECT_FALSE(auth.allows(Credentials{"alic", "esecret"}));
  EXPECT_EQ(auth.verifications(), 4u);
  EXPECT_EQ(auth.remembered(Credentials{"alice", "other"}), std::nullopt);

  // Both entries are now one second short of the lifetime. Asking again renews the success but not
  // the failure.
  now += BasicAuth::cacheLifetime - std::chrono::seconds(1);
  EXPECT_TRUE(auth.allows(Credentials{"alice", "secret"}));
  EXPECT_FALSE(auth.allows(Credentials{"alice", "wrong"}));
  EXPECT_EQ(auth.verifications(), 4u);
  // Brings the failure to an age of exactly cacheLifetime, which already counts as run out.
  now += std::chrono::seconds(1);
  // The failure ran out although it was used; the success, used a second
  // ago, did not.
  EXPECT_EQ(auth.remembered(Credentials{"alice", "wrong"}), std::nullopt);
  EXPECT_FALSE(auth.allows(Credentials{"alice", "wrong"}));
  EXPECT_EQ(auth.verifications(), 5u);

  // A scraper asking every 15 s for an hour pays no bcrypt again.
  for (int i = 0; i < 240; ++i) {
    now += std::chrono::seconds(15);
    ASSERT_EQ(auth.remembered(Credentials{"bob", "secret"}), std::nullopt);
    // allows() is not called in this loop, so the lookup itself has to renew the success if it is
    // to last 240 times 15 s with a lifetime shorter than that.
    ASSERT_EQ(auth.remembered(Credentials{"alice", "secret"}), true) << i;
  }
  EXPECT_EQ(auth.verifications(), 5u);

  // Unused for the lifetime, it is forgotten.
  now += BasicAuth::cacheLifetime;
  EXPECT_EQ(auth.remembered(Credentials{"alice", "secret"}), std::nullopt);
  EXPECT_TRUE(auth.allows(Credentials{"alice", "secret"}));
  EXPECT_EQ(auth.verifications(), 6u);
}

TEST(BasicAuth, ANewUserListKeepsTheOutcomesOfNamesWhoseHashStayed) {
  // bcrypt of "other" at cost 4.
  const std::string otherHash = "$2b$04$1bLQ6wDB5dnFE1T1WpeVH.POaIe8GhPytjUSKgejCUbTzoLgq9/tq";
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const BasicAuth before(usersConfig().basicAuthUsers, [&now] { return now; });
  const Credentials asked[] = {{"alice", "secret"}, {"alice", "wrong"}, {"bob", "secret"},
                               {"carol", "secret"}, {"dave", "secret"}, {"erin", "x"}};
  for (const Credentials& credentials : asked) before.allows(credentials);
  ASSERT_EQ(before.verifications(), 6u);

  // alice as she was, bob with a new hash, carol gone, dave new.
  const BasicAuth after({{"alice", secretHash2b}, {"bob", otherHash}, {"dave", secretHash2b}},
                        before);
  struct Case {
    Credentials credentials;
    std::optional<bool> remembered;
  };
  // An outcome carries over only if the name means the same in both lists: the same hash, or
  // unknown in both. dave shows why: his failure dates from when he was unknown, and if kept it
  // would turn away a password that is now right.
  const Case cases[] = {
      {{"alice", "secret"}, true},          // the scraper's login outlasts the reload
      {{"alice", "wrong"}, false},          // and so does a failure for the same hash
      {{"bob", "secret"}, std::nullopt},    // checked again against the new hash
      {{"carol", "secret"}, std::nullopt},  // no such user any more
      {{"dave", "secret"}, std::nullopt},   // unknown before, a user now
      {{"erin", "x"}, false},               // unknown before and after
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials.user + ":" + c.credentials.password);
    EXPECT_EQ(after.remembered(c.credentials), c.remembered);
  }
  EXPECT_TRUE(after.allows(Credentials{"dave", "secret"}));
  EXPECT_FALSE(after.allows(Credentials{"bob", "secret"}));
  EXPECT_FALSE(after.allows(Credentials{"carol", "secret"}));
  EXPECT_EQ(after.verifications(), 3u);

  // What is kept keeps its lifetime and the clock of the first.
  now += BasicAuth::cacheLifetime;
  // No clock was passed for the second object, so moving now reaches it only through the one taken
  // over from the first.
  EXPECT_EQ(after.remembered(Credentials{"erin", "x"}), std::nullopt);
}

// A verifier that answers at once, so that the bookkeeping can be driven hard.
bool secretIsRight(const std::string& password, const std::string&) {
  return password == "secret";
}

TEST(BasicAuth, AFloodOfNewWrongPasswordsForgetsOnlyOldFailures) {
  BasicAuth auth(usersConfig().basicAuthUsers, std::chrono::steady_clock::now, secretIsRight);
  EXPECT_TRUE(auth.allows(Credentials{"alice", "secret"}));
  // The <= makes one failure more than there is room for. With room for N, guess 0 to guess N are
  // N + 1 entries, so guess 0 has to go and guess 1 is the oldest left. The success is older than
  // all of them and must not be pushed out by them.
  for (std::size_t i = 0; i <= BasicAuth::rememberedFailures; ++i) {
    EXPECT_FALSE(auth.allows(Credentials{"alice", "guess " + std::to_string(i)}));
  }
  const std::uint64_t checked = auth.verifications();
  // The scraper's success stays; the oldest failure made room for the newest.
  EXPECT_EQ(auth.remembered(Credentials{"alice", "secret"}), true);
  EXPECT_EQ(auth.remembered(Credentials{"alice", "guess 0"}), std::nullopt);
  EXPECT_EQ(auth.remembered(Credentials{"alice", "guess 1"}), false);
  EXPECT_EQ(auth.remembered(
                Credentials{"alice", "guess " + std::to_string(BasicAuth::rememberedFailures)}),
            false);
  EXPECT_EQ(auth.verifications(), checked);
}

// Counts how many verifications run at once, and can hold the next one.
class GatedVerifier {
 public:
  // Counts the caller in before it can block, so a call held at the gate still counts as running.
  // Then it reports its arrival and waits for open().
  bool operator()(const std::string& password, const std::string&) {
    const int running = ++running_;
    int seen = mostAtOnce_.load();
    // Raises the maximum without a lock. A failed exchange loads the current value into seen: with
    // running at 2 and another thread storing 3 in between, the loop ends and 3 stays. A spurious
    // failure just goes round again.
    while (running > seen && !mostAtOnce_.compare_exchange_weak(seen, running)) {
    }
    {
      std::unique_lock lock(mu_);
      entered_ = true;
      // Wakes all, because waiters for entered_ and for open_ share this condition variable and a
      // single wake-up could go to the wrong one.
      changed_.notify_all();
      // The predicate is tested before sleeping, so a gate opened earlier lets the call straight
      // through.
      changed_.wait(lock, [this] { return open_; });
    }
    --running_;
    return password == "secret";
  }
  // Returns at once if any call came in before, since entered_ is never set back; nor is open_, so
  // an opened gate stays open.
  void waitUntilEntered() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int mostAtOnce() const { return mostAtOnce_.load(); }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> mostAtOnce_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

TEST(BasicAuth, OneBcryptAtATimeAndRememberedRequestsDoNotWaitForIt) {
  // GatedVerifier holds a mutex and cannot be copied, so the lambda below carries a shared pointer
  // and the test keeps another to work the gate.
  auto verifier = std::make_shared<GatedVerifier>();
  BasicAuth auth(
      usersConfig().basicAuthUsers, std::chrono::steady_clock::now,
      [verifier](const std::string& p, const std::string& h) { return (*verifier)(p, h); });
  verifier->open();
  ASSERT_TRUE(auth.allows(Credentials{"alice", "secret"}));
  ASSERT_FALSE(auth.allows(Credentials{"bob", "wrong"}));

  // A second guard shares the turn: one bcrypt at a time in the process.
  auto held = std::make_shared<GatedVerifier>();
  BasicAuth other(usersConfig().basicAuthUsers, std::chrono::steady_clock::now,
                  [held](const std::string& p, const std::string& h) { return (*held)(p, h); });
  std::thread slow([&] { other.allows(Credentials{"carol", "new guess"}); });
  // Without this wait the calls below could run before the turn is taken, and their quick answers
  // would prove nothing.
  held->waitUntilEntered();

  // While that check is held, remembered outcomes are answered at once. If
  // they waited for the turn, these calls would never return.
  auto remembered = std::async(std::launch::async, [&] {
    return auth.allows(Credentials{"alice", "secret"}) && !auth.allows(Credentials{"bob", "wrong"});
  });
  // The limit turns a deadlock into a failed check. The result is only stored here: an ASSERT that
  // left the test now would destroy a joinable thread, which ends the process. So the gate is
  // opened and slow joined first.
  const bool answered = remembered.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  held->open();
  slow.join();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(remembered.get());
  EXPECT_EQ(auth.verifications(), 2u);

  // Many threads, many new pairs, each asked several times: never two
  // verifications at once, and each pair verified once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&auth, t] {
      for (int i = 0; i < 30; ++i) {
        // (i + t) % 10 gives ten different guesses, with each thread starting at another one. The
        // 240 calls may add only ten verifications to the two above, so threads that ask for a
        // pair while it is being verified must take that outcome instead of repeating the work.
        auth.allows(Credentials{"alice", "guess " + std::to_string((i + t) % 10)});
        auth.allows(Credentials{"alice", "secret"});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(verifier->mostAtOnce(), 1);
  EXPECT_EQ(held->mostAtOnce(), 1);
  EXPECT_EQ(auth.verifications(), 2u + 10u);
}

// Takes a request through the guard in three steps: needsSlowCheck() tells whether a bcrypt is
// due, slowCheck() runs it and remembers the outcome, and serve() answers from that. A remembered
// failure must settle the request just as a success does.
TEST(WebGuard, SlowCheckApartThenTheHandlerAnswersFromWhatWasRemembered) {
  WebConfig config = usersConfig();
  config.headers = {{"X-Frame-Options", "deny"}};
  WebGuard guard(config);
  const Handler inner = [](const Request&) { return plainTextResponse(200, "metrics\n"); };

  struct Case {
    const char* name;
    std::string authorization;
    bool slowCheckDue;
    int status;
  };
  const Case cases[] = {
      {"no credentials", "", false, 401},
      {"another scheme", "Bearer abc", false, 401},
      {"malformed", "Basic !!!", false, 401},
      {"right password", basic("alice:secret"), true, 200},
      {"wrong password", basic("alice:nope"), true, 401},
      {"unknown user", basic("mallory:secret"), true, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request request = requestFor("/metrics", c.authorization);
    EXPECT_EQ(guard.needsSlowCheck(request), c.slowCheckDue);
    if (c.slowCheckDue) guard.slowCheck(request);
    EXPECT_FALSE(guard.needsSlowCheck(request));
    const Response response = guard.serve(request, inner);
    EXPECT_EQ(response.status, c.status);
  }

  WebConfig open;
  open.headers = config.headers;
  guard.reload(open);
  // With no users configured there is nothing to verify, so even a pair never seen before is not
  // due.
  EXPECT_FALSE(guard.needsSlowCheck(requestFor("/metrics", basic("alice:new"))));
}

TEST(WebGuard, ReloadSwapsUsersAndHeadersForNewRequests) {
  WebGuard guard(usersConfig());
  const Handler inner = [](const Request&) { return plainTextResponse(200, "metrics\n"); };
  ASSERT_EQ(guard.serve(requestFor("/metrics", basic("alice:secret")), inner).status, 200);

  // bcrypt of "other" at cost 4.
  WebConfig changed;
  changed.basicAuthUsers = {
      {"alice", "$2b$04$1bLQ6wDB5dnFE1T1WpeVH.POaIe8GhPytjUSKgejCUbTzoLgq9/tq"}};
  changed.headers = {{"X-Frame-Options", "sameorigin"}};
  guard.reload(changed);
  // alice is in both lists but under another hash, so her old password has to be verified afresh,
  // and fails.
  const Response old = guard.serve(requestFor("/metrics", basic("alice:secret")), inner);
  EXPECT_EQ(old.status, 401) << "the success remembered under the old users is gone";
  EXPECT_EQ(*guard.headers(), changed.headers);
  EXPECT_EQ(guard.serve(requestFor("/metrics", basic("alice:other")), inner).status, 200);
  EXPECT_EQ(guard.serve(requestFor("/metrics", basic("bob:secret")), inner).status, 401);

  // An empty configuration handed straight to the guard does switch authentication off. Refusing
  // that is left to reloadWebConfig(), as web_reload_test.cpp shows.
  guard.reload(WebConfig{});
  const Response open = guard.serve(requestFor("/metrics"), inner);
  EXPECT_EQ(open.status, 200);
  EXPECT_TRUE(guard.headers()->empty());
}

TEST(BasicAuth, ManyThreadsAtOnce) {
  BasicAuth auth(usersConfig().basicAuthUsers);
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread keeps to one user and alternates between the right and the wrong password,
        // starting with the right one if t is even. Threads on the same user thus ask for the same
        // two pairs, and an outcome mixed up between them shows as a wrong answer.
        const bool good = (i + t) % 2 == 0;
        const Credentials credentials{t % 2 ? "alice" : "bob", good ? "secret" : "nope"};
        if (auth.allows(credentials) != good) ++wrongAnswers;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
}

}  // namespace
}  // namespace tessellon::http
