#include "support/exporter_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tessellon::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A completed connect is the proof that something listens; the probe is closed at once without
// sending a request.
bool accepts(int port) {
  const int fd = connectToLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// This process's environment without the exporter's own variables and
// without those given, then the given ones (getenv finds the first of two).
std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  auto given = [&extra](std::string_view entry) {
    return std::any_of(extra.begin(), extra.end(), [entry](const auto& variable) {
      return entry.starts_with(variable.first + "=");
    });
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("GPDB_") && !entry.starts_with("SQL_EXPORTER_") &&
        !entry.starts_with("DATA_SOURCE_NAME=") && !given(entry)) {
      env.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged until execve
// has used them. The closing null ends the array, as execve requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// The caller owns the descriptor and closes it. A failed socket() skips the connect and comes back
// as -1 too.
int connectToLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectToLoopbackFrom(const char* localAddress, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  const sockaddr_in addr = loopback(port);
  if (fd >= 0 && (::inet_pton(AF_INET, localAddress, &local.sin_addr) != 1 ||
                  ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
                  ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The temporary closes its socket as this statement ends, so the port is free to bind again but no
// longer held for the caller.
int freeLoopbackPort() {
  return BoundPort(false).port();
}

// Binding to port 0 lets the kernel choose, and getsockname writes the choice back into addr.
// Without listening, the port is taken but refuses connections. The chain stops at the first
// failure, and the destructor still closes the socket.
BoundPort::BoundPort(bool listening) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        (!listening || ::listen(fd_, 4) == 0) &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (ok_) port_ = ntohs(addr.sin_port);
}

BoundPort::~BoundPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string loopbackAddress(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// The first header of that name wins; a missing one and an empty one both read as "".
std::string HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalNoCase(key, name)) return value;
  }
  return "";
}

ExporterOptions withDataSource(std::string url, std::vector<std::string> args) {
  ExporterOptions options;
  options.args = std::move(args);
  options.env.emplace_back("GPDB_DATA_SOURCE_URL", std::move(url));
  return options;
}

ExporterProcess::ExporterProcess(ExporterOptions options) {
  // Until a reader runs there is no stream to wait for.
  streamsClosed_ = true;
  std::string binary = std::move(options.binary);
  if (binary.empty()) {
    const char* fromEnv = std::getenv("TESSELLON_BINARY");
    if (fromEnv == nullptr || *fromEnv == '\0') {
      startError_ = "TESSELLON_BINARY is not set";
      return;
    }
    binary = fromEnv;
  }
  std::vector<std::string> args{binary};
  port_ = options.port;
  if (options.listenOnFreePort) {
    port_ = freeLoopbackPort();
    if (port_ == 0) {
      startError_ = "no free loopback port";
      return;
    }
    // This flag goes ahead of the caller's own arguments.
    args.push_back("--web.listen-address=" + loopbackAddress(port_));
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = childEnvironment(options.env);
  // Everything the child needs is made before fork: after it, in a process
  // that has threads, only async-signal-safe calls are allowed.
  std::vector<char*> argv = pointers(args), envp = pointers(env);

  // The -1 marks an end that was never opened, so the cleanup after a failed pipe2 closes just the
  // others.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  int null = -1;
  if (options.captureOutput) {
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      startError_ = std::string("pipe: ") + std::strerror(errno);
      for (int fd : {out[0], out[1], err[0], err[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return;
    }
  } else {
    null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    out[1] = err[1] = null;
  }

  const pid_t parent = ::getpid();
  // Linux ties the death signal set below to the thread that forks, so construct this object on a
  // thread that outlives the child.
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test program that crashes or is killed takes its children with it,
    // so no exporter or Prometheus outlives the run.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; the changed parent pid
    // shows it.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) startError_ = std::string("fork: ") + std::strerror(errno);
  // The parent must drop its write ends, or the reader would never see the end of the streams.
  if (options.captureOutput) {
    ::close(out[1]);
    ::close(err[1]);
    if (pid_ > 0) {
      // Cleared before the thread starts, so it cannot overwrite the true that the reader sets at
      // its end.
      streamsClosed_ = false;
      reader_ = std::thread([this, o = out[0], e = err[0]] { readOutput(o, e); });
    } else {
      ::close(out[0]);
      ::close(err[0]);
    }
  } else if (null >= 0) {
    ::close(null);
  }
}

// The kill comes before the join because the reader returns when the pipes end. A child already
// reaped gets no signal, since its pid may by then belong to another process.
ExporterProcess::~ExporterProcess() {
  client_.reset();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

// Reads both streams until both end, so the child never blocks on a full
// pipe whatever the caller does meanwhile.
void ExporterProcess::readOutput(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a hang-up may come alone, and the read then returns
      // 0. poll skips negative descriptors, which is how a finished stream is retired.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
  }
  // Descriptors are still open here only when poll itself failed.
  for (const auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  std::lock_guard lock(mu_);
  streamsClosed_ = true;
  changed_.notify_all();
}

bool ExporterProcess::waitUntilListening(std::chrono::milliseconds patience) {
  if (pid_ <= 0 || port_ == 0) return false;
  const auto until = Clock::now() + patience;
  while (Clock::now() < until) {
    if (accepts(port_)) return true;
    // A child that exits during start-up ends the wait at once instead of using up the patience.
    if (ended()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<HttpReply> ExporterProcess::get(const std::string& path,
                                              const std::vector<std::string>& headers,
                                              std::chrono::milliseconds patience) {
  if (pid_ <= 0 || port_ == 0) return std::nullopt;
  // The client and its connection are kept for later calls, and so are the timeouts from the first
  // call's patience, cut to whole seconds: 2500 ms gives 2.
  if (!client_) {
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_keep_alive(true);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(patience).count();
    client_->set_connection_timeout(seconds, 0);
    client_->set_read_timeout(seconds, 0);
    client_->set_write_timeout(seconds, 0);
  }
  httplib::Headers sent;
  // "Accept: text/plain" becomes the name "Accept" and the value "text/plain"; a line without a
  // colon is skipped.
  for (const auto& line : headers) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(' ', colon + 1);
    sent.emplace(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
  }
  const auto until = Clock::now() + patience;
  for (;;) {
    // Any HTTP status counts as a reply, a 500 included; only a request that got no response is
    // tried again.
    auto res = client_->Get(path, sent);
    if (res) {
      HttpReply reply{res->status, {}, res->body};
      for (const auto& [name, value] : res->headers) reply.headers.emplace_back(name, value);
      return reply;
    }
    if (Clock::now() >= until || ended()) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<std::string> ExporterProcess::nextStderrLine(std::chrono::milliseconds patience) {
  std::unique_lock lock(mu_);
  std::optional<std::string> line;
  // The predicate also takes the line, under the lock. With "a\nbc" it returns "a" and moves
  // errLineStart_ to 2; "bc" waits for its newline and is not returned if the streams close first.
  // Looking for a line before checking streamsClosed_ lets lines left after the child's end still
  // be read.
  changed_.wait_for(lock, patience, [&] {
    if (const auto nl = err_.find('\n', errLineStart_); nl != std::string::npos) {
      line = err_.substr(errLineStart_, nl - errLineStart_);
      errLineStart_ = nl + 1;
      return true;
    }
    return streamsClosed_;
  });
  return line;
}

std::string ExporterProcess::stderrText() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string ExporterProcess::stdoutText() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::vector<std::string> ExporterProcess::stderrLines() const {
  // Works on a copy, so the lock is not held while splitting. An unfinished last line is left out,
  // and nextStderrLine's position does not move.
  const std::string text = stderrText();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Needs a started child, which the callers check through pid_. The status is kept because a reaped
// child cannot be waited for again.
bool ExporterProcess::ended() {
  if (status_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = exitCode(status);
  return true;
}

// Both waits share one deadline. The second lets the reader finish, so the captured text is
// complete when a code is returned; if it runs out, status_ stays set and a later call can still
// return it.
std::optional<int> ExporterProcess::reap(Clock::time_point until) {
  while (!ended() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  if (!status_) return std::nullopt;
  std::unique_lock lock(mu_);
  if (!changed_.wait_until(lock, until, [&] { return streamsClosed_; })) return std::nullopt;
  return status_;
}

std::optional<int> ExporterProcess::wait(std::chrono::milliseconds patience) {
  if (pid_ <= 0) return std::nullopt;
  return reap(Clock::now() + patience);
}

std::optional<int> ExporterProcess::stop(int signal, std::chrono::milliseconds patience) {
  if (pid_ <= 0) return std::nullopt;
  // Closes the kept-alive connection first, so the child does not shut down with it still open.
  client_.reset();
  if (!status_) ::kill(pid_, signal);
  return reap(Clock::now() + patience);
}

}  // namespace tessellon::testing
