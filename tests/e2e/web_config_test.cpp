// The web configuration file on the real binary: a bad file stops start-up
// with one line naming it; basic authentication guards every path over plain
// HTTP, with the configured headers on every answer; neither the password,
// nor its hash, nor the Authorization header reaches the log, at debug level
// either; and SIGHUP reads the file again instead of ending the process.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/basic_auth_client.h"
#include "support/eventually.h"
#include "support/exporter_process.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/test_certificates.h"
#include "support/test_cluster.h"

namespace {

using tessellon::http::testing::fetch;
using tessellon::http::testing::RawConnection;
using tessellon::testing::basicAuthorization;
using tessellon::testing::bcryptHash;
using tessellon::testing::eventually;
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
// bcrypt of "n3w-pass" at cost 4, and the header of "scraper:n3w-pass".
const std::string newHash = "$2b$04$1KvGdxaEf5WUi1sck95vAen3sXjVOfdjuEeRFq/T5KYcV1vNOrizG";
const std::string newAuthorization = "Authorization: Basic c2NyYXBlcjpuM3ctcGFzcw==";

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
  EXPECT_NE(log.find("level=info msg=\"Serving plain HTTP on 127.0.0.1:" +
                     std::to_string(exporter.port()) + " with basic authentication for 1 user\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=debug msg=\"basic authentication refused for user "
                     "\\\"scraper\\\"\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("refused for user \\\"mallory\\\""), std::string::npos) << log;
  for (const std::string& secret :
       {std::string("s3cret-pass"), hash, hash.substr(7, 22), std::string("c2NyYXBlcjpzM2NyZXQ"),
        std::string("Authorization"), std::string("authorization")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
  }
}

TEST_F(WebConfigEndToEnd, RefusedLoginsAreQuietAtTheDefaultLevel) {
  ExporterProcess exporter(withDataSource(url(Gp::V6), {"--web.config.file=" + write(webConfig)}));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.stderrText();
  for (const std::string& header : {wrongAuthorization, std::string()}) {
    auto reply = fetch(exporter.port(), "GET", "/metrics",
                       header.empty() ? std::vector<std::string>{} : std::vector{header});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
  }
  ASSERT_TRUE(exporter.stop(SIGTERM));
  const std::string log = exporter.stderrText();
  EXPECT_EQ(log.find("refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("scraper"), std::string::npos) << log;
}

// The status of a GET of /metrics with these credentials ("" for none).
int statusWith(const ExporterProcess& exporter, const std::string& authorization) {
  auto reply =
      fetch(exporter.port(), "GET", "/metrics",
            authorization.empty() ? std::vector<std::string>{} : std::vector{authorization});
  return reply ? reply->status : 0;
}

// Behind basic authentication new wrong passwords wait for their bcrypt
// checks, one at a time and apart from the workers that answer: a scraper
// whose credentials are remembered is answered ahead of the wrong passwords
// that came before it.
TEST_F(WebConfigEndToEnd, RememberedScraperIsAnsweredAheadOfWrongPasswordsAwaitingBcrypt) {
  const auto slowHash = bcryptHash("right-pass", 12);
  ASSERT_TRUE(slowHash);
  ExporterProcess exporter(withDataSource(
      url(Gp::V6),
      {"--web.config.file=" + write("basic_auth_users:\n  scraper: " + *slowHash + "\n")}));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.stderrText();
  const std::string good = basicAuthorization("scraper:right-pass");
  ASSERT_EQ(statusWith(exporter, good), 200);  // checked once, then remembered

  constexpr int wrong = 16;
  std::vector<RawConnection> flood;
  for (int i = 0; i < wrong; ++i) {
    flood.emplace_back(exporter.port());
    ASSERT_TRUE(flood.back().connected());
    ASSERT_TRUE(flood.back().send("GET /metrics HTTP/1.1\r\nHost: x\r\n" +
                                  basicAuthorization("scraper:wrong-" + std::to_string(i)) +
                                  "\r\n\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all in before the scraper
  ASSERT_EQ(statusWith(exporter, good), 200);
  int answeredBefore = 0;
  for (RawConnection& connection : flood) {
    pollfd readable{connection.fd(), POLLIN, 0};
    if (::poll(&readable, 1, 0) > 0) ++answeredBefore;
  }
  // Sixteen checks of this cost take three seconds and more one after
  // another. Were they run by the eight workers that answer, the scraper
  // would have waited for nine of them at least.
  EXPECT_LE(answeredBefore, 5);
  for (RawConnection& connection : flood) {
    const auto reply = connection.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
  }
}

// New logins are checked in turns between client addresses: a scraper that
// has never logged in is checked after the check under way, not behind a
// flood of wrong passwords from another address, which beyond its own share
// of waiting checks is refused at once.
TEST_F(WebConfigEndToEnd, NewScraperLoginIsCheckedAheadOfAFloodFromAnotherAddress) {
  const auto slowHash = bcryptHash("right-pass", 11);
  ASSERT_TRUE(slowHash);
  ExporterProcess exporter(withDataSource(
      url(Gp::V6),
      {"--web.config.file=" + write("basic_auth_users:\n  scraper: " + *slowHash + "\n")}));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.stderrText();

  constexpr int wrong = 30;
  std::vector<int> flood;
  for (int i = 0; i < wrong; ++i) {
    const int fd = tessellon::testing::connectToLoopbackFrom("127.0.0.2", exporter.port());
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
    const std::string asked = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                              basicAuthorization("scraper:wrong-" + std::to_string(i)) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, asked.data(), asked.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(asked.size()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all in before the scraper
  ASSERT_EQ(statusWith(exporter, basicAuthorization("scraper:right-pass")), 200);
  std::size_t checkedBefore = 0;
  std::map<int, int> statuses;
  for (const int fd : flood) {
    pollfd readable{fd, POLLIN, 0};
    const bool answered = ::poll(&readable, 1, 0) > 0;
    std::string reply;
    char chunk[512];
    for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, got);
    ::close(fd);
    ASSERT_GE(reply.size(), 12u);
    const int status = std::stoi(reply.substr(9, 3));
    ++statuses[status];
    checkedBefore += answered && status == 401;
  }
  // Sixteen waiting for 127.0.0.2, and the one or two under way as the burst
  // came in; the rest refused at once.
  EXPECT_EQ(statuses[401] + statuses[503], wrong);
  EXPECT_GE(statuses[401], 16);
  EXPECT_LE(statuses[401], 19);
  // In arrival order the scraper would have waited for all seventeen.
  EXPECT_LE(checkedBefore, 6u);
}

TEST_F(WebConfigEndToEnd, SighupReadsTheFileAgainAndKeepsTheOldOneWhenItIsBroken) {
  const std::string path = write(webConfig);
  ExporterProcess exporter(withDataSource(url(Gp::V6), {"--web.config.file=" + path}));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.stderrText();
  ASSERT_EQ(statusWith(exporter, goodAuthorization), 200);
  ASSERT_EQ(statusWith(exporter, newAuthorization), 401);

  // Counts the log lines that hold the text, to wait for the next one.
  auto lines = [&exporter](const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : exporter.stderrLines())
      count += line.find(text) != std::string::npos;
    return count;
  };
  auto hangUp = [&](const std::string& awaited) {
    const std::size_t before = lines(awaited);
    EXPECT_EQ(::kill(exporter.pid(), SIGHUP), 0);
    return eventually([&] { return lines(awaited) > before; });
  };

  // The user's password changes and so does a header: new requests see both.
  ASSERT_TRUE(writeFile(path, "basic_auth_users:\n  scraper: " + newHash +
                                  "\nhttp_server_config:\n  headers:\n"
                                  "    X-Frame-Options: sameorigin\n"));
  ASSERT_TRUE(hangUp("read again, with basic authentication for 1 user and 1 extra header"))
      << exporter.stderrText();
  EXPECT_EQ(statusWith(exporter, goodAuthorization), 401);
  EXPECT_EQ(statusWith(exporter, newAuthorization), 200);
  auto reply = fetch(exporter.port(), "GET", "/metrics", {newAuthorization});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("x-frame-options"), "sameorigin");

  // A broken file is refused with an error line, and the last good one stays.
  ASSERT_TRUE(writeFile(path, "basic_auth_users:\n  scraper: s3cret-pass\n"));
  ASSERT_TRUE(hangUp("level=error")) << exporter.stderrText();
  EXPECT_EQ(statusWith(exporter, newAuthorization), 200);
  EXPECT_EQ(statusWith(exporter, goodAuthorization), 401);

  // TLS cannot be switched on under a running listener: the users change,
  // the port keeps speaking plain HTTP, and the log says a restart is needed.
  tessellon::testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  ASSERT_TRUE(writeFile(path, "tls_server_config:\n  cert_file: " + certs.serverCert() +
                                  "\n  key_file: " + certs.serverKey() +
                                  "\nbasic_auth_users:\n  scraper: " + hash + "\n"));
  ASSERT_TRUE(hangUp("take effect only when the exporter is restarted")) << exporter.stderrText();
  EXPECT_EQ(statusWith(exporter, goodAuthorization), 200);
  EXPECT_EQ(statusWith(exporter, newAuthorization), 401);

  ASSERT_TRUE(exporter.stop(SIGTERM));
  const std::string log = exporter.stderrText();
  for (const std::string& secret :
       {std::string("s3cret-pass"), std::string("n3w-pass"), hash, newHash}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
  }
}

TEST_F(WebConfigEndToEnd, SighupOnAFileCaughtHalfRewrittenKeepsAuthentication) {
  const std::string path = write(webConfig);
  ExporterProcess exporter(withDataSource(url(Gp::V6), {"--web.config.file=" + path}));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.stderrText();
  ASSERT_EQ(statusWith(exporter, goodAuthorization), 200);
  auto errors = [&exporter] {
    std::size_t count = 0;
    for (const std::string& line : exporter.stderrLines()) {
      count += line.find("level=error") != std::string::npos &&
               line.find("the previous web configuration stays") != std::string::npos;
    }
    return count;
  };
  // Truncated, then written no further than the first key.
  for (const std::string text : {"", "basic_auth_users:\n"}) {
    SCOPED_TRACE(text);
    const std::size_t before = errors();
    ASSERT_TRUE(writeFile(path, text));
    ASSERT_EQ(::kill(exporter.pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return errors() > before; })) << exporter.stderrText();
    auto open = fetch(exporter.port(), "GET", "/metrics");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->status, 401);
    EXPECT_EQ(statusWith(exporter, goodAuthorization), 200);
  }
}

TEST_F(WebConfigEndToEnd, SighupWithoutAFileChangesNothing) {
  ExporterProcess exporter(withDataSource(url(Gp::V6)));
  ASSERT_TRUE(exporter.waitUntilListening()) << exporter.stderrText();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::kill(exporter.pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] {
      std::size_t count = 0;
      for (const std::string& line : exporter.stderrLines()) {
        count += line.find("SIGHUP ignored") != std::string::npos;
      }
      return count == static_cast<std::size_t>(i + 1);
    })) << exporter.stderrText();
  }
  auto reply = fetch(exporter.port(), "GET", "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("greenplum_up 1"), std::string::npos);
}

}  // namespace
