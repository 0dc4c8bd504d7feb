/*
 * Tests what happens to a running guard when its web configuration file is rewritten and read
 * again. Each case writes a first file, builds a guard from it, replaces the file and calls
 * reloadWebConfig(). The result is judged from two sides: the configuration the guard then
 * enforces, and the log lines written during the reload.
 */
#include "platform/web/web_reload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"

namespace tessellon::http {
namespace {

using tessellon::testing::LogCapture;
using tessellon::testing::TempDir;

// bcrypt of "secret" and of "other" at cost 4.
const std::string secretHash = "$2b$04$B4LY.9sxaSfDZgJAMQ07BefYyOuntMvMDlmOpbTns6tVMMtOl6Jum";
const std::string otherHash = "$2b$04$1bLQ6wDB5dnFE1T1WpeVH.POaIe8GhPytjUSKgejCUbTzoLgq9/tq";

// Each text is a whole top-level section ending in a newline, so the cases can join them in any
// order. A further indented line after alice still belongs to basic_auth_users, which is how a
// second user is added.
const std::string alice = "basic_auth_users:\n  alice: " + secretHash + "\n";
const std::string headers = "http_server_config:\n  headers:\n    X-Frame-Options: deny\n";

std::string tlsSection() {
  const auto& certs = tessellon::testing::sharedTestCertificates();
  return "tls_server_config:\n  cert_file: " + certs.serverCert() +
         "\n  key_file: " + certs.serverKey() + "\n";
}

// Refused logs one error and leaves the guard as it was. Changed logs one warning and one info
// line, Same the info line alone; both leave the guard with what the new file says.
enum class Outcome { Refused, Changed, Same };

struct Case {
  const char* name;
  std::string served;  // the file the endpoint started with
  std::string next;    // what a SIGHUP reads
  Outcome outcome;
  std::string logged;  // part of the error or warning line
};

std::vector<Case> cases() {
  // Whether a file is refused depends on what is being served: an empty one is refused after alice
  // or TLS, but accepted when nothing was configured before. Sections are compared by content, so
  // the same ones in another order count as Same. Losing a header is only a change, while losing
  // the users or TLS is refused.
  const std::string tls = tlsSection();
  return {
      // What a file rewritten in place looks like half way: truncated, or
      // written up to some point.
      {"emptied", alice, "", Outcome::Refused, "names no basic_auth_users"},
      {"the users' key alone", alice, "basic_auth_users:\n", Outcome::Refused,
       "while the endpoint asks 1 user for basic authentication"},
      {"headers before the users", headers + alice, headers, Outcome::Refused,
       "names no basic_auth_users"},
      {"a hash cut short", alice, "basic_auth_users:\n  alice: $2b$04$B4LY.9", Outcome::Refused,
       "is not a bcrypt hash"},
      {"TLS section missing", tls + alice, alice, Outcome::Refused,
       "has no tls_server_config while the endpoint serves TLS"},
      {"TLS emptied", tls, "", Outcome::Refused, "has no tls_server_config"},
      {"a user more", alice, alice + "  bob: " + otherHash + "\n", Outcome::Changed,
       "basic authentication users 1 added, 0 removed, 0 with a new password hash"},
      {"a new password", alice, "basic_auth_users:\n  alice: " + otherHash + "\n", Outcome::Changed,
       "0 added, 0 removed, 1 with a new password hash"},
      {"a header more", alice, alice + headers, Outcome::Changed,
       "1 extra header where there were 0"},
      {"a header less, users kept", headers + alice, alice, Outcome::Changed,
       "0 extra headers where there were 1"},
      {"authentication switched on", headers, headers + alice, Outcome::Changed,
       "basic authentication now asked for 1 user"},
      {"the same again", tls + headers + alice, headers + alice + tls, Outcome::Same, ""},
      {"nothing before and after", "", "", Outcome::Same, ""},
  };
}

TEST(WebConfigReload, RefusesWhatWouldSwitchAuthenticationOrTlsOffAndWarnsOfChanges) {
  ASSERT_TRUE(tessellon::testing::sharedTestCertificates().ok());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir("tessellon-web-reload");
    const std::string path = dir.file("web.yml");
    ASSERT_TRUE(tessellon::testing::writeFile(path, c.served));
    auto served = loadWebConfig(path);
    ASSERT_FALSE(served.error) << served.error->message;
    WebGuard guard(served.value);

    ASSERT_TRUE(tessellon::testing::writeFile(path, c.next));
    // Starts after the first load, so that the counts below cover the lines of the reload alone.
    LogCapture log;
    reloadWebConfig(path, served.value.tls, guard);

    const WebConfig enforced = guard.enforced();
    const auto errors = log.messages(log::Level::Error);
    const auto warnings = log.messages(log::Level::Warn);
    const auto infos = log.messages(log::Level::Info);
    // Asks for exactly one line at that level, so a second message fails the case even if the
    // expected one is there.
    auto holds = [&c](const std::vector<std::string>& lines) {
      return lines.size() == 1 && lines[0].find(c.logged) != std::string::npos;
    };
    switch (c.outcome) {
      case Outcome::Refused:
        EXPECT_TRUE(holds(errors)) << ::testing::PrintToString(errors);
        EXPECT_NE(errors[0].find("the previous web configuration stays"), std::string::npos);
        EXPECT_TRUE(warnings.empty() && infos.empty());
        EXPECT_EQ(enforced.basicAuthUsers.size(), served.value.basicAuthUsers.size());
        EXPECT_EQ(enforced.headers, served.value.headers);
        break;
      case Outcome::Changed:
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(infos.size(), 1u);
        EXPECT_TRUE(holds(warnings)) << ::testing::PrintToString(warnings);
        break;
      case Outcome::Same:
        EXPECT_TRUE(errors.empty() && warnings.empty());
        EXPECT_EQ(infos.size(), 1u);
        break;
    }
    if (c.outcome != Outcome::Refused) {
      // Loads the new file independently of the reload, to have something to compare the guard
      // with.
      auto next = loadWebConfig(path);
      ASSERT_FALSE(next.error);
      EXPECT_EQ(enforced.basicAuthUsers.size(), next.value.basicAuthUsers.size());
      EXPECT_EQ(enforced.headers, next.value.headers);
    }
    const std::string all = ::testing::PrintToString(log.take());
    // substr(7) drops the prefix and cost, "$2b$04$", and leaves the salt and digest. The search
    // therefore finds a logged hash whatever stands in front of it, and covers all levels in every
    // case.
    EXPECT_EQ(all.find(secretHash.substr(7)), std::string::npos);
    EXPECT_EQ(all.find(otherHash.substr(7)), std::string::npos);
  }
}

}  // namespace
}  // namespace tessellon::http
