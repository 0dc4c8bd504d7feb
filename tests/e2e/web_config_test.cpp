// The web configuration file on the real binary: a bad file stops start-up
// with one line naming it; basic authentication guards every path over plain
// HTTP, with the configured headers on every answer; and neither the
// password, nor its hash, nor the Authorization header reaches the log, at
// debug level either.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "support/exporter_process.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/test_cluster.h"

namespace {

using tessellon::http::testing::fetch;
using tessellon::testing::ExporterProcess;
using tessellon::testing::Gp;
using tessellon::testing::TempDir;
using tessellon::testing::url;
using tessellon::testing::withDataSource;
using tessellon::testing::writeFile;

// bcrypt of "s3cret-pass" at cost 4.
const std::string hash = "$2b$04$xwztBYN7fYOOtM.TQfdqo.k5ZA4Hnebya6Ts/lOLvKqPvEpdmRV7y";
// "Authorization: Basic " + base-64 of "scraper:s3cret-pass", and of a wrong password.
const std::string goodAuthorization = "Authorization: Basic c2NyYXBlcjpzM2NyZXQtcGFzcw==";
const std::string wrongAuthorization = "Authorization: Basic c2NyYXBlcjpzM2NyZXQtcGFzeA==";

const std::string webConfig = "basic_auth_users:\n  scraper: " + hash +
                              "\nhttp_server_config:\n  headers:\n"
                              "    X-Frame-Options: deny\n";

class WebConfigEndToEnd : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    std::string path = dir_.file("web.yml");
    EXPECT_TRUE(writeFile(path, text));
    return path;
  }
  TempDir dir_{"tessellon-web-config"};
};

TEST_F(WebConfigEndToEnd, BadFileStopsStartUpWithOneLineNamingIt) {
  struct Case {
    const char* name;
    std::string text;  // empty: the file is not written
    std::string problem;
  };
  const Case cases[] = {
      {"missing file", "", "open " + dir_.file("web.yml") + ": No such file or directory"},
      {"unknown key", "basic_auth_user:\n  a: b\n", "line 1: unknown key"},
      {"plain password", "basic_auth_users:\n  scraper: s3cret-pass\n",
       "line 2: basic_auth_users: the password of user"},
      {"missing certificate", "tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n",
       "cert_file: open " + dir_.file("a.crt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.file("web.yml").c_str());
    if (!c.text.empty()) write(c.text);
    ExporterProcess child(
        withDataSource(url(Gp::V6), {"--web.config.file=" + dir_.file("web.yml")}));
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const auto lines = child.stderrLines();
    ASSERT_EQ(lines.size(), 1u) << child.stderrText();
    EXPECT_NE(lines[0].find("level=error"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("web config file \\\"" + dir_.file("web.yml") + "\\\": "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(c.problem), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("s3cret-pass"), std::string::npos) << lines[0];
  }
}

TEST_F(WebConfigEndToEnd, EmptyFileChangesNothing) {
  ExporterProcess exporter(withDataSource(url(Gp::V6), {"--web.config.file=" + write("")}));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.stderrText();
  auto reply = fetch(exporter.port(), "GET", "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("greenplum_up 1"), std::string::npos);
}

TEST_F(WebConfigEndToEnd, BasicAuthGuardsEveryPathAndNothingSecretIsLogged) {
  ExporterProcess exporter(
      withDataSource(url(Gp::V6), {"--web.config.file=" + write(webConfig), "--log.level=debug"}));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.stderrText();

  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"no credentials", "/metrics", {}, 401},
      {"wrong password", "/metrics", {wrongAuthorization}, 401},
      {"unknown user", "/metrics", {"Authorization: Basic bWFsbG9yeTpzM2NyZXQtcGFzcw=="}, 401},
      {"malformed", "/metrics", {"Authorization: Basic %%%"}, 401},
      {"unknown path, no credentials", "/secret", {}, 401},
      {"path to clean, no credentials", "//metrics", {}, 401},
      {"right credentials", "/metrics", {goodAuthorization}, 200},
      {"right credentials again", "/metrics", {goodAuthorization}, 200},
      {"unknown path, right credentials", "/secret", {goodAuthorization}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = fetch(exporter.port(), "GET", c.target, c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("x-frame-options"), "deny");
    if (c.status == 401) {
      EXPECT_EQ(reply->header("www-authenticate"), "Basic");
      EXPECT_EQ(reply->body.find("greenplum"), std::string::npos);
    }
    if (c.status == 200) {
      EXPECT_NE(reply->body.find("greenplum_up 1"), std::string::npos);
    }
  }

  ASSERT_TRUE(exporter.stop(SIGTERM));
  const std::string log = exporter.stderrText();
  EXPECT_NE(log.find("level=debug"), std::string::npos) << "the cycles were logged";
  for (const std::string& secret :
       {std::string("s3cret-pass"), hash, hash.substr(7, 22), std::string("c2NyYXBlcjpzM2NyZXQ"),
        std::string("Authorization"), std::string("authorization")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
  }
}

}  // namespace
