#pragma once

// Collects the log entries written while it lives, debug ones included.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace tessellon::testing {

struct LogEntry {
  log::Level level;
  std::string message;
  std::string source;
};

class LogCapture {
 public:
  LogCapture() {
    log::setLevel(log::Level::Debug);
    log::setObserver([this](log::Level level, std::string_view message, std::string_view source) {
      std::lock_guard lock(mu_);
      entries_.push_back({level, std::string(message), std::string(source)});
    });
  }
  ~LogCapture() {
    log::setObserver(nullptr);
    log::setLevel(log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> at(log::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<LogEntry> out;
    for (const auto& e : entries_) {
      if (e.level == level) out.push_back(e);
    }
    return out;
  }

  // The messages of one level, in order.
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : at(level)) out.push_back(e.message);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

}  // namespace tessellon::testing
