/*
 * Reads a file to its end in blocks and gathers them in one string. The descriptor closes itself
 * on each way out, and a failed call becomes a message naming the operation, the path and the
 * system's reason.
 */
#include "platform/tls/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessellon::http {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// errno comes in by value, since building the string may itself change it.
Error fileError(const char* operation, const std::string& path, int errnum) {
  return Error{std::string(operation) + " " + path + ": " + std::strerror(errnum)};
}

}  // namespace

Result<std::string> readFileText(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {{}, fileError("open", path, errno)};
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A signal came before any byte was read, so nothing is lost by asking again.
      if (errno == EINTR) continue;
      return {{}, fileError("read", path, errno)};
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return {std::move(text), std::nullopt};
}

}  // namespace tessellon::http
