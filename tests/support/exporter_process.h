#pragma once

// The real exporter binary as a child process, for the end-to-end tests and
// the scrape benchmark: started with given arguments and environment, on a
// free loopback port unless told otherwise, its standard output and error
// read as they come (so a chatty log never blocks it), asked over HTTP, and
// stopped with its exit status reported. Every wait is bounded by a patience
// so a hang fails the caller instead of holding the run; none asserts speed.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Client;
}

namespace tessellon::testing {

inline constexpr std::chrono::seconds processPatience{20};

// A port on 127.0.0.1 that nothing listened on at the moment of the call.
int freeLoopbackPort();

// A TCP connection to the port on 127.0.0.1: its descriptor, which the
// caller closes, or -1.
int connectToLoopback(int port);
// The same from another loopback address (any of 127.0.0.0/8), so that the
// server sees a client of its own.
int connectToLoopbackFrom(const char* localAddress, int port);

// A socket bound to a free loopback port (listening when asked) for as long
// as it lives: a port the binary cannot take.
class BoundPort {
 public:
  explicit BoundPort(bool listening);
  ~BoundPort();
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The bound socket, for a test that accepts on it itself.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// "127.0.0.1:<port>".
std::string loopbackAddress(int port);

// One HTTP answer. Header names are matched without regard to case.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, "" when absent.
  std::string header(std::string_view name) const;
};

struct ExporterOptions {
  // Arguments after the program name.
  std::vector<std::string> args;
  // Set in the child's environment, which is this process's environment
  // without any GPDB_*, SQL_EXPORTER_* or DATA_SOURCE_NAME variable, so only
  // what a test gives reaches the binary; a variable given here replaces
  // the inherited one.
  std::vector<std::pair<std::string, std::string>> env;
  // Put --web.listen-address=127.0.0.1:<free port> before args.
  bool listenOnFreePort = true;
  // Without listenOnFreePort: the loopback port the args make it listen on,
  // for waitUntilListening and get; 0 when it serves nowhere known.
  int port = 0;
  // Keep what the binary writes (false: send it to /dev/null; it is still
  // written, at the same cost).
  bool captureOutput = true;
  // The binary; empty: $TESSELLON_BINARY.
  std::string binary;
};

// Options for the binary reaching the database through GPDB_DATA_SOURCE_URL
// alone, with these arguments, on a free loopback port.
ExporterOptions withDataSource(std::string url, std::vector<std::string> args = {});

class ExporterProcess {
 public:
  explicit ExporterProcess(ExporterOptions options = {});
  ~ExporterProcess();  // kills a process still running
  ExporterProcess(const ExporterProcess&) = delete;
  ExporterProcess& operator=(const ExporterProcess&) = delete;

  // Empty when the process was started; else why not.
  const std::string& startError() const { return startError_; }
  pid_t pid() const { return pid_; }
  // The loopback port it was told to listen on, 0 when none is known.
  int port() const { return port_; }

  // Waits until the binary accepts connections on its port; false when it
  // ended first or did not listen within the patience.
  bool waitUntilListening(std::chrono::milliseconds patience = processPatience);

  // GET on the binary's port over one kept-alive connection; each header a
  // "Name: value" line. Retries, within the patience, while the binary does
  // not accept yet. Nothing when no answer came.
  std::optional<HttpReply> get(const std::string& path,
                               const std::vector<std::string>& headers = {},
                               std::chrono::milliseconds patience = processPatience);

  // The next whole line of standard error, without its line break; nothing
  // when the stream ends or no line comes within the patience.
  std::optional<std::string> nextStderrLine(std::chrono::milliseconds patience = processPatience);
  // All standard error, resp. output, read so far.
  std::string stderrText() const;
  std::string stdoutText() const;
  std::vector<std::string> stderrLines() const;

  // Waits for the process to end by itself and for both streams to close;
  // its exit code, or 128 + the signal that ended it. Nothing when it did
  // not end within the patience.
  std::optional<int> wait(std::chrono::milliseconds patience = processPatience);
  // Sends the signal, then waits as above.
  std::optional<int> stop(int signal, std::chrono::milliseconds patience = processPatience);

 private:
  void readOutput(int outFd, int errFd);
  // Reaps the process without waiting when it has ended.
  bool ended();
  std::optional<int> reap(std::chrono::steady_clock::time_point until);

  std::string startError_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
  std::unique_ptr<httplib::Client> client_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  std::size_t errLineStart_ = 0;
  bool streamsClosed_ = false;
  std::thread reader_;
};

}  // namespace tessellon::testing
