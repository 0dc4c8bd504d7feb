/*
 * Checks the reading of the YAML web config at two levels. parseWebConfig takes text and a
 * directory, so its tests need no files: they pin defaults, parsed values and the exact message of
 * each refusal. loadWebConfig takes a path, and its tests put web.yml beside the shared test
 * certificates, because loading also opens the certificate and checks that the key fits it. A test
 * asserts ok() or its opposite before it reads the value or the error.
 */
#include "platform/web/web_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_certificates.h"

namespace tessellon::http {
namespace {

const testing::TestCertificates& certs() {
  return testing::sharedTestCertificates();
}

// bcrypt of "secret" at cost 4.
constexpr const char* secretHash = "$2b$04$B4LY.9sxaSfDZgJAMQ07BefYyOuntMvMDlmOpbTns6tVMMtOl6Jum";

// A section key with no value counts as absent, so a bare "tls_server_config:" leaves tls unset.
// The empty mapping "tls_server_config: {}" is different: it is a section that lacks cert_file,
// and the refusal table below expects an error for it.
TEST(WebConfig, EmptyOrCommentOnlyMeansNothingToDo) {
  for (const char* text : {"", "\n", "# nothing yet\n", "---\n", "tls_server_config:\n"}) {
    SCOPED_TRACE(text);
    auto config = parseWebConfig(text, "/etc");
    ASSERT_TRUE(config.ok()) << config.error->message;
    EXPECT_FALSE(config.value.tls);
    EXPECT_TRUE(config.value.headers.empty());
    EXPECT_TRUE(config.value.basicAuthUsers.empty());
  }
}

TEST(WebConfig, ReadsEverySetting) {
  // The first raw string stops after the opening quote of alice's value and the second starts with
  // the closing one, so her hash is a quoted YAML scalar while bob's is a plain one. Both forms
  // must be accepted.
  const std::string text = std::string(R"(
tls_server_config:
  cert_file: server.crt
  key_file: /abs/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca/ca.crt
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]
  prefer_server_cipher_suites: false
  curve_preferences:
    - X25519
    - CurveP256
http_server_config:
  http2: false
  headers:
    Strict-Transport-Security: max-age=31536000
    x-frame-options: DENY
    Content-Security-Policy: "default-src 'none'"
basic_auth_users:
  alice: ")") + secretHash +
                           R"("
  bob: )" + secretHash + "\n";
  // The second argument is the directory that relative paths are joined to: server.crt becomes
  // /etc/tessellon/server.crt and ca/ca.crt keeps its subdirectory, while /abs/server.key is
  // absolute and stays as written.
  auto config = parseWebConfig(text, "/etc/tessellon");
  ASSERT_TRUE(config.ok()) << config.error->message;
  ASSERT_TRUE(config.value.tls);
  const TlsSettings& tls = *config.value.tls;
  EXPECT_EQ(tls.certFile, "/etc/tessellon/server.crt");
  EXPECT_EQ(tls.keyFile, "/abs/server.key");
  EXPECT_EQ(tls.clientAuth, ClientAuth::RequireAndVerifyClientCert);
  EXPECT_EQ(tls.clientCaFile, "/etc/tessellon/ca/ca.crt");
  // The default minimum is TLS12, so this value can only have come from the text. The same goes
  // for the false server preference below, whose default is true.
  EXPECT_EQ(tls.minVersion, TlsVersion::Tls13);
  EXPECT_EQ(tls.maxVersion, TlsVersion::Tls13);
  EXPECT_EQ(tls.cipherSuites, (std::vector<std::string>{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                                        "TLS_AES_128_GCM_SHA256"}));
  EXPECT_FALSE(tls.preferServerCipherSuites);
  EXPECT_EQ(tls.curvePreferences, (std::vector<std::string>{"X25519", "CurveP256"}));
  using Header = std::pair<std::string, std::string>;
  // Header names match in any case and come back in the standard spelling: x-frame-options is
  // returned as X-Frame-Options. The value DENY keeps its case, although the refusal message lists
  // the allowed set as deny, sameorigin. The order is that of the file.
  EXPECT_EQ(config.value.headers,
            (std::vector<Header>{{"Strict-Transport-Security", "max-age=31536000"},
                                 {"X-Frame-Options", "DENY"},
                                 {"Content-Security-Policy", "default-src 'none'"}}));
  // Asserted rather than expected, because the lines below index the vector and would read past
  // the end of a shorter one.
  ASSERT_EQ(config.value.basicAuthUsers.size(), 2u);
  EXPECT_EQ(config.value.basicAuthUsers[0].name, "alice");
  EXPECT_EQ(config.value.basicAuthUsers[1].name, "bob");
  EXPECT_EQ(config.value.basicAuthUsers[1].bcryptHash, secretHash);
}

// Only the two required keys are given, so apart from certFile the values checked here are
// defaults. An empty suite list means that the config named none.
TEST(WebConfig, TlsDefaultsAreTheFormats) {
  auto config = parseWebConfig("tls_server_config:\n  cert_file: a\n  key_file: b\n", "");
  ASSERT_TRUE(config.ok()) << config.error->message;
  const TlsSettings& tls = *config.value.tls;
  EXPECT_EQ(tls.certFile, "a");  // no directory known: as written
  EXPECT_EQ(tls.clientAuth, ClientAuth::NoClientCert);
  EXPECT_EQ(tls.minVersion, TlsVersion::Tls12);
  EXPECT_EQ(tls.maxVersion, TlsVersion::Tls13);
  EXPECT_TRUE(tls.preferServerCipherSuites);
  EXPECT_TRUE(tls.cipherSuites.empty());
}

struct BadText {
  const char* name;
  std::string text;
  std::string expected;  // the whole message
};

// The whole message is compared, so a new key in a section also changes the "known:" lists
// expected here. Lines count from 1 and point at the offending key or value. A missing key has no
// line of its own, so the one reported is where the section's mapping begins: 2 when it stands
// below its heading, 1 for the inline {}.
TEST(WebConfig, RefusesWhatTheFormatDoesNotAllow) {
  const std::string hashLine = std::string("  alice: ") + secretHash + "\n";
  // In the row with a quoted key, the quotes swallow alice's line and YAML folds each line break
  // into a space. The message quotes the unknown key, so the hash inside it has to come out as
  // <hash>. Two bcrypt rows sit just outside the limits: substr(0, 59) drops the last of 60
  // characters, and replace(4, 2, "03") turns cost 04 into 03, one below the lowest allowed.
  const BadText cases[] = {
      {"not YAML", "tls_server_config: [\n",
       "line 2: not valid YAML: end of sequence flow not found"},
      {"top level a list", "- a\n", "line 1: the file must be a mapping"},
      // yaml-cpp alone would read endless empty documents here.
      {"a stray comma", "# a comment\n,\n", "line 2: not valid YAML: unexpected text"},
      {"top level a text", "hello\n", "line 1: the file must be a mapping"},
      {"unknown section", "tls_config:\n  cert_file: a\n",
       "line 1: unknown key \"tls_config\" in the file (known: tls_server_config, "
       "http_server_config, basic_auth_users)"},
      {"section twice", "basic_auth_users:\n" + hashLine + "basic_auth_users:\n" + hashLine,
       "line 3: key \"basic_auth_users\" appears twice in the file"},
      {"two documents", "basic_auth_users: {}\n---\nbasic_auth_users: {}\n",
       "line 3: more than one YAML document"},
      {"unknown TLS key", "tls_server_config:\n  cert_file: a\n  key_file: b\n  cert: x\n",
       "line 4: unknown key \"cert\" in tls_server_config (known: cert_file, key_file, "
       "client_auth_type, client_ca_file, min_version, max_version, cipher_suites, "
       "prefer_server_cipher_suites, curve_preferences)"},
      {"a quoted key running over a user's hash",
       "tls_server_config:\n  cert_file: a\n  key_file: b\n  ? 'typo\n" + hashLine + "  '\n  : x\n",
       "line 4: unknown key \"typo alice: <hash> \" in tls_server_config (known: cert_file, "
       "key_file, client_auth_type, client_ca_file, min_version, max_version, cipher_suites, "
       "prefer_server_cipher_suites, curve_preferences)"},
      {"TLS section a list", "tls_server_config: [a]\n",
       "line 1: tls_server_config must be a mapping"},
      {"no cert", "tls_server_config:\n  key_file: b\n",
       "line 2: tls_server_config needs cert_file"},
      {"no key", "tls_server_config:\n  cert_file: a\n",
       "line 2: tls_server_config needs key_file"},
      {"empty TLS section", "tls_server_config: {}\n", "line 1: tls_server_config needs cert_file"},
      {"cert a list", "tls_server_config:\n  cert_file: [a]\n  key_file: b\n",
       "line 2: cert_file must be a text"},
      {"bad client auth",
       "tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: Yes\n",
       "line 4: unknown client_auth_type \"Yes\" (one of NoClientCert, RequestClientCert, "
       "RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert)"},
      {"old TLS version",
       "tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS11\n",
       "line 4: unknown min_version \"TLS11\" (one of TLS12, TLS13)"},
      {"version in another spelling",
       "tls_server_config:\n  cert_file: a\n  key_file: b\n  max_version: tls13\n",
       "line 4: unknown max_version \"tls13\" (one of TLS12, TLS13)"},
      {"suites a text",
       "tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: "
       "TLS_AES_128_GCM_SHA256\n",
       "line 4: cipher_suites must be a list of names"},
      {"curves of maps",
       "tls_server_config:\n  cert_file: a\n  key_file: b\n  curve_preferences: [{a: b}]\n",
       "line 4: curve_preferences must be a list of names"},
      {"preference not a boolean",
       "tls_server_config:\n  cert_file: a\n  key_file: b\n  prefer_server_cipher_suites: maybe\n",
       "line 4: prefer_server_cipher_suites must be true or false"},
      {"unknown HTTP key", "http_server_config:\n  timeout: 5\n",
       "line 2: unknown key \"timeout\" in http_server_config (known: headers, http2)"},
      {"http2 not a boolean", "http_server_config:\n  http2: sometimes\n",
       "line 2: http2 must be true or false"},
      {"headers a list", "http_server_config:\n  headers: [a]\n",
       "line 2: headers must be a mapping"},
      {"forbidden header Server", "http_server_config:\n  headers:\n    Server: tessellon\n",
       "line 3: header \"Server\" cannot be configured (only Strict-Transport-Security, "
       "X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, Content-Security-Policy)"},
      {"forbidden header Authorization",
       "http_server_config:\n  headers:\n    Authorization: Basic eA==\n",
       "line 3: header \"Authorization\" cannot be configured (only Strict-Transport-Security, "
       "X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, Content-Security-Policy)"},
      {"forbidden header Content-Length",
       "http_server_config:\n  headers:\n    Content-Length: \"0\"\n",
       "line 3: header \"Content-Length\" cannot be configured (only Strict-Transport-Security, "
       "X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, Content-Security-Policy)"},
      {"header value outside its set",
       "http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
       "line 3: header X-Content-Type-Options must be one of nosniff, not \"sniff\""},
      {"frame option outside its set",
       "http_server_config:\n  headers:\n    X-Frame-Options: allow-from x\n",
       "line 3: header X-Frame-Options must be one of deny, sameorigin, not \"allow-from x\""},
      {"header value with a line break",
       "http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"\n",
       "line 3: the value of header \"Content-Security-Policy\" holds a line break or another "
       "control character"},
      {"header twice in two spellings",
       "http_server_config:\n  headers:\n    X-XSS-Protection: \"0\"\n    x-xss-protection: "
       "\"0\"\n",
       "line 4: header X-XSS-Protection is given twice"},
      {"users a list", "basic_auth_users:\n  - alice\n",
       "line 2: basic_auth_users must be a mapping"},
      {"user twice", "basic_auth_users:\n" + hashLine + hashLine,
       "line 3: key \"alice\" appears twice in basic_auth_users"},
      {"plain password", "basic_auth_users:\n  alice: secret\n",
       "line 2: basic_auth_users: the password of user \"alice\" is not a bcrypt hash ($2a$, $2b$ "
       "or $2y$ with a cost of 04 to 31)"},
      {"md5 crypt", "basic_auth_users:\n  alice: $apr1$abcdefgh$abcdefghijklmnopqrstuv\n",
       "line 2: basic_auth_users: the password of user \"alice\" is not a bcrypt hash ($2a$, $2b$ "
       "or $2y$ with a cost of 04 to 31)"},
      {"bcrypt cut short",
       std::string("basic_auth_users:\n  alice: ") + std::string(secretHash).substr(0, 59) + "\n",
       "line 2: basic_auth_users: the password of user \"alice\" is not a bcrypt hash ($2a$, $2b$ "
       "or $2y$ with a cost of 04 to 31)"},
      {"bcrypt cost too low",
       "basic_auth_users:\n  alice: " + std::string(secretHash).replace(4, 2, "03") + "\n",
       "line 2: basic_auth_users: the password of user \"alice\" is not a bcrypt hash ($2a$, $2b$ "
       "or $2y$ with a cost of 04 to 31)"},
      {"hash a list", "basic_auth_users:\n  alice: [x]\n",
       "line 2: basic_auth_users: the password of user \"alice\" is not a bcrypt hash ($2a$, $2b$ "
       "or $2y$ with a cost of 04 to 31)"},
      {"user with a colon", std::string("basic_auth_users:\n  \"a:b\": ") + secretHash + "\n",
       "line 2: basic_auth_users: user name \"a:b\" holds a colon, which basic authentication "
       "cannot carry"},
  };
  for (const BadText& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parseWebConfig(c.text, "/etc");
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error->message, c.expected);
    // Kept apart from the exact match above: even if an expected text were edited to contain the
    // hash, the start of its salt would still fail here. No refusal may repeat a user's hash.
    EXPECT_EQ(config.error->message.find("B4LY.9sx"), std::string::npos);
  }
}

// Each write goes to the same web.yml, so there is one config at a time and the next write takes
// its place. Lying beside the certificates, it can name them by bare file name.
class WebConfigFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) { return certs().write("web.yml", text); }
};

// Success covers more than parsing, since loadWebConfig refuses a certificate it cannot open and a
// key that does not match it. Bare names are resolved against the directory of web.yml, so the
// setting ends up holding the full path.
TEST_F(WebConfigFile, LoadsCertificatesRelativeToTheFile) {
  ASSERT_TRUE(certs().ok());
  const std::string path =
      write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
  auto config = loadWebConfig(path);
  ASSERT_TRUE(config.ok()) << config.error->message;
  EXPECT_EQ(config.value.tls->certFile, certs().serverCert());
}

// Each message starts with the path that was passed in. After that prefix, a mistake in the keys
// carries its line, while a problem with the certificate, the key or a suite name carries the
// section name instead.
TEST_F(WebConfigFile, RefusalsNameTheFile) {
  ASSERT_TRUE(certs().ok());
  const std::string absent = certs().path("absent.yml");
  const std::string file = certs().path("web.yml");
  struct Case {
    const char* name;
    std::string text;  // empty: no file written
    std::string path;
    std::string expected;
  };
  // Opening a directory for reading succeeds and only the read fails, so that message says "read"
  // where the one for the missing file says "open". Certificate messages give the resolved path,
  // not the bare name from the config.
  const Case cases[] = {
      {"missing file", "", absent,
       "web config file \"" + absent + "\": open " + absent + ": No such file or directory"},
      {"a directory", "", certs().dir(),
       "web config file \"" + certs().dir() + "\": read " + certs().dir() + ": Is a directory"},
      {"unknown key", "basic_auth_user: {}\n", file,
       "web config file \"" + file +
           "\": line 1: unknown key \"basic_auth_user\" in the file (known: tls_server_config, "
           "http_server_config, basic_auth_users)"},
      {"key of another certificate",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: other-server.key\n", file,
       "web config file \"" + file + "\": tls_server_config: key_file \"" +
           certs().otherServerKey() + "\" does not match the certificate of cert_file \"" +
           certs().serverCert() + "\""},
      {"missing certificate",
       "tls_server_config:\n  cert_file: nowhere.crt\n  key_file: server.key\n", file,
       "web config file \"" + file + "\": tls_server_config: cert_file: open " +
           certs().path("nowhere.crt") + ": No such file or directory"},
      {"unknown suite",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
       "  cipher_suites: [TLS_FOO]\n",
       file,
       "web config file \"" + file + "\": tls_server_config: unknown cipher suite \"TLS_FOO\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that load web.yml need their own text in place first, or they would meet the one from
    // the row before.
    if (!c.text.empty()) write(c.text);
    auto config = loadWebConfig(c.path);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error->message, c.expected);
  }
}

TEST_F(WebConfigFile, UnreadableFileIsRefused) {
  // Permission bits do not stop root, so the open would succeed and no refusal would follow.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  // Empty text is a valid config, so the refusal can come only from the permissions.
  const std::string path = write("");
  // Mode 0 takes read permission from the owner too. Asserting the result keeps a failed chmod
  // from looking like a wrong answer of loadWebConfig.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto config = loadWebConfig(path);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error->message,
            "web config file \"" + path + "\": open " + path + ": Permission denied");
}

}  // namespace
}  // namespace tessellon::http
