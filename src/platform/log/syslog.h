#pragma once

// A connection to the local system log's datagram socket. Each entry is sent
// as one datagram "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/log/format.h"
#include "platform/log/log.h"

namespace tessellon::log {

// Where the system log usually listens, tried in this order.
std::vector<std::string> defaultSyslogPaths();

class Syslog {
 public:
  // facility: the syslog facility code (local0 is 16). Tries each path in
  // turn; fails when none accepts a datagram connection.
  static Result<std::unique_ptr<Syslog>> connect(std::vector<std::string> paths, std::string tag,
                                                 int facility);
  ~Syslog();
  Syslog(const Syslog&) = delete;
  Syslog& operator=(const Syslog&) = delete;

  // Sends one entry; on failure reconnects once and retries.
  MaybeError send(Level level, LocalTime time, std::string_view line);

 private:
  Syslog(std::vector<std::string> paths, std::string tag, int facility);
  MaybeError reconnect();
  MaybeError sendOnce(const std::string& datagram);

  std::vector<std::string> paths_;
  std::string tag_;
  int facility_;
  int fd_ = -1;
};

// The datagram for an entry, without the connection (kept apart for tests).
std::string syslogDatagram(int facility, Level level, LocalTime time, std::string_view tag,
                           long pid, std::string_view line);

}  // namespace tessellon::log
