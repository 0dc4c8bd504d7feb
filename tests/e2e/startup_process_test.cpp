// Start-up of the real binary: its command line, its first log line, what it
// serves, and how it ends when it cannot listen.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_cluster.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for the binary are bounded so a hang fails the test instead of
// holding the run; they assert nothing about speed.
constexpr auto patience = 20s;

std::string binary() {
  const char* path = std::getenv("TESSELLON_BINARY");
  if (!path) {
    ADD_FAILURE() << "TESSELLON_BINARY is not set";
    return "tessellon";
  }
  return path;
}

// A socket bound to a free loopback port; listening when asked.
struct BoundPort {
  int fd = -1;
  int port = 0;
  explicit BoundPort(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~BoundPort() { ::close(fd); }
};

// A port nothing listens on, for the binary to take.
int freePort() {
  return BoundPort(false).port;
}

std::string address(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// The binary as a child process with its standard output and error piped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const std::string path = binary();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line of standard error, without its line break; none when the
  // stream ends or no line comes in time.
  std::optional<std::string> errLine() {
    const auto until = Clock::now() + patience;
    for (;;) {
      if (auto nl = errText_.find('\n', errLineStart_); nl != std::string::npos) {
        std::string line = errText_.substr(errLineStart_, nl - errLineStart_);
        errLineStart_ = nl + 1;
        return line;
      }
      if (!readSome(err_, errText_, until)) return std::nullopt;
    }
  }

  // Waits for the process to end and reads both streams to their end.
  std::optional<int> exitStatus() {
    const auto until = Clock::now() + patience;
    while (readSome(err_, errText_, until)) {
    }
    while (readSome(out_, outText_, until)) {
    }
    while (!status_ && Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

  const std::string& stderrText() const { return errText_; }
  const std::string& stdoutText() const { return outText_; }

 private:
  // Appends what arrives on fd before the deadline; false at its end.
  static bool readSome(int fd, std::string& into, Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string errText_, outText_;
  std::size_t errLineStart_ = 0;
  std::optional<int> status_;
};

// GET on the running binary, retried while it is not yet listening.
httplib::Result get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(patience).count());
  const auto until = Clock::now() + patience;
  for (;;) {
    auto res = client.Get(path);
    if (res || Clock::now() >= until) return res;
    std::this_thread::sleep_for(50ms);
  }
}

// The binary reaches the Greenplum 6 fixture role; the variable is restored
// afterwards.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv(variable)) saved_ = old;
    ::setenv(variable, tessellon::testing::conninfo(tessellon::testing::Gp::V6).c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(variable, saved_->c_str(), 1);
    } else {
      ::unsetenv(variable);
    }
  }

 private:
  static constexpr const char* variable = "GPDB_DATA_SOURCE_URL";
  std::optional<std::string> saved_;
};

const std::regex startLine(
    R"re(time="[^"]+" level=warning msg="Tessellon is starting and will listening on : ([^"]*)" source="main\.cpp:\d+")re");

TEST_F(Startup, FirstLogLineIsTheStartLineThenItServesTheExporterFamilies) {
  const int port = freePort();
  Child child({"--web.listen-address", address(port)});
  const auto first = child.errLine();
  ASSERT_TRUE(first);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*first, m, startLine)) << *first;
  EXPECT_EQ(m[1], address(port));

  const auto metrics = get(port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  for (const char* family : {"greenplum_up 1\n", "raderezar_irivurov_total_scraped 1\n",
                             "raderezar_irivurov_total_error 0\n",
                             "# TYPE raderezar_irivurov_scrape_duration_second gauge\n"}) {
    EXPECT_NE(metrics->body.find(family), std::string::npos) << family << "\n" << metrics->body;
  }
  EXPECT_EQ(metrics->body.find("process_cpu_seconds_total"), std::string::npos);

  for (const char* other : {"/", "/metrics/"}) {
    const auto res = get(port, other);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << other;
  }
}

TEST_F(Startup, DefaultRegistryServedOnlyWhenSwitchedOn) {
  const int port = freePort();
  Child child({"--web.listen-address=" + address(port), "--no-disableDefaultMetrics"});
  const auto metrics = get(port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("\nprocess_cpu_seconds_total "), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("\ngreenplum_up 1\n"), std::string::npos) << metrics->body;
}

TEST_F(Startup, MetricsPathFromTheCommandLine) {
  const int port = freePort();
  Child child({"--web.listen-address=" + address(port), "--web.telemetry-path=/probe"});
  const auto probe = get(port, "/probe");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);
  EXPECT_NE(probe->body.find("greenplum_up"), std::string::npos);
  const auto metrics = get(port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 404);
}

TEST_F(Startup, HelpVersionAndCommandLineErrorsEndBeforeServing) {
  struct Case {
    std::vector<std::string> args;
    int wantStatus;
    std::string wantStderr;  // a regular expression over the whole of it
  };
  const std::vector<Case> cases{
      {{"--version"}, 0, "1\\.1\\.1\n"},
      {{"-h"}, 0, "(.|\n)*--web\\.listen-address(.|\n)*"},
      {{"--help"}, 0, "(.|\n)*--web\\.telemetry-path(.|\n)*"},
      {{"--bogus"}, 1, "tessellon: error: unknown long flag '--bogus', try --help\n"},
      {{"--disableDefaultMetrics=false"}, 1, "tessellon: error: unexpected false, try --help\n"},
      {{"--log.level=verbose"}, 1, "tessellon: error: .*verbose.*, try --help\n"},
      {{"--web.listen-address"},
       1,
       "tessellon: error: expected argument for flag '--web.listen-address', try --help\n"},
  };
  for (const auto& c : cases) {
    Child child(c.args);
    const auto status = child.exitStatus();
    ASSERT_TRUE(status) << c.args[0];
    EXPECT_EQ(*status, c.wantStatus) << c.args[0];
    EXPECT_TRUE(std::regex_match(child.stderrText(), std::regex(c.wantStderr)))
        << c.args[0] << ": " << child.stderrText();
    EXPECT_EQ(child.stdoutText(), "") << c.args[0];
  }
}

// A server that cannot listen is a failure: logged at error level, status 1.
TEST_F(Startup, ListenFailureIsLoggedAsErrorAndExitsOne) {
  const BoundPort taken(true);
  const std::vector<std::string> addresses{address(taken.port), "256.1.1.1:80", "no-port"};
  for (const auto& listen : addresses) {
    Child child({"--web.listen-address=" + listen});
    const auto status = child.exitStatus();
    ASSERT_TRUE(status) << listen;
    EXPECT_EQ(*status, 1) << listen;
    const std::string& err = child.stderrText();
    std::smatch m;
    const std::string firstLine = err.substr(0, err.find('\n'));
    EXPECT_TRUE(std::regex_match(firstLine, m, startLine)) << err;
    EXPECT_TRUE(std::regex_search(
        err, std::regex(R"re(\ntime="[^"]+" level=error msg="[^"]+" source="main\.cpp:\d+"\n)re")))
        << listen << ": " << err;
  }
}

}  // namespace
