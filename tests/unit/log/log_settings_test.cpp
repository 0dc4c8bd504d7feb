// The logging settings: level names, the log target URL and its errors, and
// the system log over a datagram socket this test binds itself.

// GCC 12 reports a false "maybe uninitialized" inside <regex> when built with
// the sanitizers; the pragma has to come before the first include.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "platform/log/settings.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "platform/log/syslog.h"
#include "support/log_capture.h"

namespace tessellon::log {
namespace {

using testing::CapturedFd;
using testing::LoggerTest;

TEST(LogLevelSetting, AcceptsTheNamesInAnyCase) {
  struct Case {
    std::string_view text;
    Level level;
  } cases[] = {
      {"panic", Level::Panic}, {"FATAL", Level::Fatal}, {"Error", Level::Error},
      {"warn", Level::Warn},   {"WARN", Level::Warn},   {"wArNiNg", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"TRACE", Level::Trace},
  };
  for (const auto& c : cases) {
    const auto level = parseLevel(c.text);
    EXPECT_FALSE(level.error) << c.text;
    EXPECT_EQ(level.value, c.level) << c.text;
  }
}

// The text is not trimmed, so a leading space is enough to be refused. The value is shown with
// escapes, which keeps the message about "err\n" on one line.
TEST(LogLevelSetting, RefusesOthersQuotingTheValue) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"verbose", R"(not a valid log level: "verbose")"},
      {"", R"(not a valid log level: "")"},
      {" info", R"(not a valid log level: " info")"},
      {"err\n", R"(not a valid log level: "err\n")"},
  };
  for (const auto& c : cases) {
    const auto level = parseLevel(c.text);
    ASSERT_TRUE(level.error) << c.text;
    EXPECT_EQ(level.error->message, c.message);
  }
}

// The setting is read as a URL: logger is the scheme, the part after the colon names the target,
// and the query holds json, appname and local in any order. Query values are decoded, so my+app%21
// gives "my app!".
TEST(LogFormatSetting, Targets) {
  using Target = Format::Target;
  struct Case {
    std::string_view text;
    Target target;
    bool json;
    std::string_view appname;
    int local;
  } cases[] = {
      {"logger:stderr", Target::Stderr, false, "", 0},
      {"LOGGER:stdout", Target::Stdout, false, "", 0},  // the scheme in any case
      {"logger:stdout?json=true", Target::Stdout, true, "", 0},
      {"logger:stderr?json=TRUE", Target::Stderr, false, "", 0},             // only "true" itself
      {"logger:stderr?json=false&json=true", Target::Stderr, false, "", 0},  // first one counts
      {"logger:syslog?appname=bob&local=7", Target::Syslog, false, "bob", 7},
      {"logger:syslog?local=0&appname=my+app%21&json=true", Target::Syslog, true, "my app!", 0},
  };
  for (const auto& c : cases) {
    const auto format = parseFormat(c.text);
    // The text behind << is evaluated only when the assertion fails, which is just when
    // format.error holds something to point at.
    ASSERT_FALSE(format.error) << c.text << ": " << format.error->message;
    EXPECT_EQ(format.value.target, c.target) << c.text;
    EXPECT_EQ(format.value.json, c.json) << c.text;
    EXPECT_EQ(format.value.appname, c.appname) << c.text;
    EXPECT_EQ(format.value.local, c.local) << c.text;
  }
}

TEST(LogFormatSetting, Errors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"stdout", "invalid scheme "},
      {"", "invalid scheme "},
      {"file:stderr", "invalid scheme file"},
      {"logger:file", R"(unsupported logger "file")"},
      {"logger:", R"(unsupported logger "")"},
      {"logger://stderr", R"(unsupported logger "")"},
      {"logger:std\"err", R"(unsupported logger "std\"err")"},
      {"logger:eventlog", "system does not support eventlog"},
      {"logger:syslog", "missing appname parameter"},
      {"logger:syslog?appname=&local=1", "missing appname parameter"},
      {"logger:syslog?appname=bob", "missing local parameter"},
      {"logger:syslog?appname=bob&local=8", "invalid local(8) for syslog"},
      {"logger:syslog?appname=bob&local=07", "invalid local(07) for syslog"},
      {"logger:syslog?appname=bob&local=-1", "invalid local(-1) for syslog"},
      {"std%zz", R"(parse "std%zz": invalid URL escape "%zz")"},
      {"std%4", R"(parse "std%4": invalid URL escape "%4")"},
      {"logger:stderr#%g0", R"(parse "logger:stderr#%g0": invalid URL escape "%g0")"},
      {"logger:std\nerr", R"(parse "logger:std\nerr": net/url: invalid control character in URL)"},
      {":stderr", R"(parse ":stderr": missing protocol scheme)"},
      {"1logger:stderr",
       R"(parse "1logger:stderr": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    const auto format = parseFormat(c.text);
    ASSERT_TRUE(format.error) << c.text;
    EXPECT_EQ(format.error->message, c.message) << c.text;
  }
}

// The facility fills the upper part of the priority: 19 * 8 is 152, so Warn with severity 4 gives
// 156. Panic and Fatal share severity 2. Trace gets 5, a more urgent number than the 6 of Info, so
// the severities do not follow the order of the levels.
TEST(LogSyslogDatagram, PriorityTimestampTagAndPid) {
  struct Case {
    Level level;
    int priority;  // local3 (19) * 8 + severity
  } cases[] = {
      {Level::Panic, 154}, {Level::Fatal, 154}, {Level::Error, 155}, {Level::Warn, 156},
      {Level::Info, 158},  {Level::Debug, 159}, {Level::Trace, 157},
  };
  // 2024-03-05 06:07:08 UTC, shown at +02:00.
  const LocalTime time{1709618828, 7200};
  for (const auto& c : cases) {
    // The day of the month is padded to two places with a space, not a zero. A line that already
    // ends in a break does not get a second one.
    EXPECT_EQ(syslogDatagram(19, c.level, time, "bob", 42, "line\n"),
              std::string("<")
                  .append(std::to_string(c.priority))
                  .append(">Mar  5 08:07:08 bob[42]: line\n"));
  }
  // A line without its break gets one.
  EXPECT_EQ(syslogDatagram(16, Level::Info, {1709618828 + 10 * 86400, 0}, "t", 1, "x"),
            "<134>Mar 15 06:07:08 t[1]: x\n");
}

// A datagram socket in a fresh directory, standing in for /dev/log.
class FakeSyslog {
 public:
  // Binds the socket in a new directory, so that test runs side by side do not share a path. The
  // result of bind is kept in bound_ because an ASSERT macro returns from its function and cannot
  // be used in a constructor; the tests assert bound() first.
  FakeSyslog() {
    char pattern[] = "/tmp/tessellon-syslog-XXXXXX";
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable array.
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/log";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval wait{5, 0};  // a missing datagram fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~FakeSyslog() {
    ::close(fd_);
    // Closing a Unix socket leaves its file behind, so the directory is removed with its content.
    std::filesystem::remove_all(dir_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // Reads one datagram, which is one log entry, since recv keeps the boundaries of a datagram
  // socket. On a timeout recv returns -1 and the result is an empty string, which then fails the
  // match in the test.
  std::string receive() {
    std::string datagram(65536, '\0');
    const ssize_t size = ::recv(fd_, datagram.data(), datagram.size(), 0);
    datagram.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return datagram;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  bool bound_ = false;
};

const std::string syslogHead =
    R"(<\d+>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d bob\[)" + std::to_string(::getpid()) + R"(\]: )";
// Takes Z or a numeric offset, because these tests do not fix the time zone of the machine.
const std::string timePattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";

using LogSyslog = LoggerTest;

// The kernel queues the datagram on the bound socket, so one thread can log first and receive
// afterwards. The same entry has to arrive twice: in the datagram behind the syslog head, and on
// standard error without it.
TEST_F(LogSyslog, TextEntriesReachTheSocketAndStandardError) {
  FakeSyslog syslog;
  ASSERT_TRUE(syslog.bound());
  CapturedFd stderrFile(STDERR_FILENO);
  // The first path does not exist, so the entry can arrive only if the next one in the list is
  // tried.
  ASSERT_FALSE(applyFormat("logger:syslog?appname=bob&local=7",
                           {"/nonexistent/tessellon/log", syslog.path()}));
  warn("disk \"full\"");
  stderrFile.restore();

  const std::string line =
      "time=\"" + timePattern +
      R"(" level=warning msg="disk \\"full\\"" source="log_settings_test.cpp:\d+"\n)";
  const std::string datagram = syslog.receive();
  EXPECT_TRUE(std::regex_match(datagram, std::regex(syslogHead + line))) << datagram;
  EXPECT_TRUE(datagram.starts_with("<188>")) << datagram;  // local7 (23) * 8 + warning (4)
  EXPECT_TRUE(std::regex_match(stderrFile.text(), std::regex(line))) << stderrFile.text();
}

// The @cee: mark stands only in the datagram; standard error gets the bare JSON object.
TEST_F(LogSyslog, JsonEntriesCarryTheCeeCookie) {
  FakeSyslog syslog;
  ASSERT_TRUE(syslog.bound());
  CapturedFd stderrFile(STDERR_FILENO);
  ASSERT_FALSE(applyFormat("logger:syslog?appname=bob&local=0&json=true", {syslog.path()}));
  error("a<b");
  stderrFile.restore();

  const std::string json =
      R"(\{"level":"error","msg":"a\\u003cb","source":"log_settings_test.cpp:\d+","time":")" +
      timePattern + "\"\\}\n";
  const std::string datagram = syslog.receive();
  EXPECT_TRUE(std::regex_match(datagram, std::regex(syslogHead + "@cee:" + json))) << datagram;
  EXPECT_TRUE(datagram.starts_with("<131>")) << datagram;  // local0 (16) * 8 + err (3)
  EXPECT_TRUE(std::regex_match(stderrFile.text(), std::regex(json))) << stderrFile.text();
}

// The failure shows up three times: in the returned error, as a bare line on standard error, and
// as an ordinary error entry in the text form, whose source is the place in settings.cpp that
// logged it.
TEST_F(LogSyslog, UnreachableSystemLogStopsWithTheConnectionError) {
  CapturedFd stderrFile(STDERR_FILENO);
  const MaybeError failure =
      applyFormat("logger:syslog?appname=bob&local=1", {"/nonexistent/tessellon/log"});
  stderrFile.restore();

  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "connect /nonexistent/tessellon/log: No such file or directory");
  const std::regex expected(
      "error creating syslog formatter: connect /nonexistent/tessellon/log: No such file or "
      "directory\n"
      "time=\"" +
      timePattern +
      "\" level=error msg=\"can't connect logger to syslog: connect "
      "/nonexistent/tessellon/log: No such file or directory\" source=\"settings.cpp:\\d+\"\n");
  EXPECT_TRUE(std::regex_match(stderrFile.text(), expected)) << stderrFile.text();
}

// The refused setting also asks for JSON. The entry still comes out in the text form on standard
// error, which shows that json was not applied ahead of the check of the target.
TEST_F(LogSyslog, RefusedSettingLeavesTheOutputAlone) {
  CapturedFd stderrFile(STDERR_FILENO);
  ASSERT_TRUE(applyFormat("logger:file?json=true"));
  info("still text on standard error");
  stderrFile.restore();
  EXPECT_TRUE(stderrFile.text().find("msg=\"still text on standard error\"") != std::string::npos)
      << stderrFile.text();
}

}  // namespace
}  // namespace tessellon::log
