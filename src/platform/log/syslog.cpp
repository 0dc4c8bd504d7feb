/*
 * Sends log entries over one connected Unix datagram socket, each entry as a single message.
 * Syslog::connect makes its first connection through reconnect, so a caller gets either a
 * connected object or an error. Later, send formats the entry once, tries it, and on failure
 * reconnects and tries the same bytes again. These steps share fd_, where -1 means not connected;
 * since send may replace it without a lock, calls on one object must not overlap.
 */
#include "platform/log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessellon::log {
namespace {

int severityOf(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
      return 2;  // crit
    case Level::Error:
      return 3;  // err
    case Level::Warn:
      return 4;  // warning
    case Level::Info:
      return 6;  // info
    case Level::Debug:
      return 7;  // debug
    case Level::Trace:
      return 5;  // notice
  }
  return 6;
}

Result<int> connectDatagram(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating zero: with a 108-byte
  // sun_path the longest accepted path is 107 bytes.
  if (path.size() >= sizeof address.sun_path) {
    return {-1, Error{"connect " + path + ": path too long"}};
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, Error{std::string("socket: ") + std::strerror(errno)}};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, since close may overwrite errno.
    const int failure = errno;
    ::close(fd);
    return {-1, Error{"connect " + path + ": " + std::strerror(failure)}};
  }
  return {fd, std::nullopt};
}

}  // namespace

std::vector<std::string> defaultSyslogPaths() {
  return {"/dev/log", "/var/run/syslog", "/var/run/log"};
}

std::string syslogDatagram(int facility, Level level, LocalTime time, std::string_view tag,
                           long pid, std::string_view line) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Adding the offset before gmtime_r yields the local wall clock without consulting the process's
  // time zone: 23:30 UTC with an offset of 3600 becomes 00:30 on the next day.
  const std::time_t shifted = time.seconds + time.utcOffsetSeconds;
  std::tm civil{};
  gmtime_r(&shifted, &civil);
  char head[64];
  // Facility 16 at Info gives 16 * 8 + 6 = 134, so the head reads "<134>Jan  2 03:04:05 ", with
  // the day padded by a blank. The fixed month table keeps the names English in every locale.
  const int length = std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ",
                                   facility * 8 + severityOf(level), months[civil.tm_mon],
                                   civil.tm_mday, civil.tm_hour, civil.tm_min, civil.tm_sec);
  std::string out(head, static_cast<std::size_t>(length));
  out += tag;
  out += '[';
  out += std::to_string(pid);
  out += "]: ";
  out += line;
  // The empty test must come first, as back() needs at least one character.
  if (line.empty() || line.back() != '\n') out += '\n';
  return out;
}

Syslog::Syslog(std::vector<std::string> paths, std::string tag, int facility)
    : paths_(std::move(paths)), tag_(std::move(tag)), facility_(facility) {}

Syslog::~Syslog() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Syslog>> Syslog::connect(std::vector<std::string> paths, std::string tag,
                                                int facility) {
  std::unique_ptr<Syslog> syslog(new Syslog(std::move(paths), std::move(tag), facility));
  if (MaybeError failure = syslog->reconnect()) return {nullptr, failure};
  return {std::move(syslog), std::nullopt};
}

// Drops the old socket before trying the paths again from the first. If all fail, fd_ stays -1, so
// the next send fails its first attempt at once and comes back here.
MaybeError Syslog::reconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::string failures;
  for (const std::string& path : paths_) {
    Result<int> fd = connectDatagram(path);
    if (fd.ok()) {
      fd_ = fd.value;
      return std::nullopt;
    }
    if (!failures.empty()) failures += "; ";
    failures += fd.error->message;
  }
  // Reached only with an empty path list, because each failed path adds its own message.
  if (failures.empty()) failures = "no system log socket to try";
  return Error{failures};
}

MaybeError Syslog::sendOnce(const std::string& datagram) {
  if (fd_ < 0) return Error{"not connected"};
  // MSG_NOSIGNAL makes a broken connection an ordinary error instead of a SIGPIPE.
  if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
    return Error{std::string("write to system log: ") + std::strerror(errno)};
  }
  return std::nullopt;
}

MaybeError Syslog::send(Level level, LocalTime time, std::string_view line) {
  const std::string datagram = syslogDatagram(facility_, level, time, tag_, ::getpid(), line);
  // A MaybeError holding a value means failure, so the negation is the success case. The first
  // error is dropped; the caller sees that of the reconnect or of the second attempt.
  if (!sendOnce(datagram)) return std::nullopt;
  if (MaybeError failure = reconnect()) return failure;
  return sendOnce(datagram);
}

}  // namespace tessellon::log
