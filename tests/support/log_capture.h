#pragma once

// Test helpers for the process-wide logger: collect the entries written while
// a capture lives, catch what a file descriptor receives, and put the logger
// back as it was after each test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/output.h"

namespace tessellon::testing {

struct LogEntry {
  log::Level level;
  std::string message;
  std::string source;
};

// Collects the log entries written while it lives, down to the given level
// (debug ones included by default).
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug) {
    log::setLevel(level);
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

  // Every entry so far, in order; the capture starts empty again.
  std::vector<LogEntry> take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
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

// Points fd at a temporary file while alive; text() reads what arrived.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), file_(std::tmpfile()), saved_(::dup(fd)) {
    ::dup2(::fileno(file_), fd_);
  }
  ~CapturedFd() {
    restore();
    std::fclose(file_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  std::string text() {
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(::fileno(file_), buffer, sizeof buffer, at);
      if (got <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
  }

  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  std::FILE* file_;
  int saved_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    log::setObserver(nullptr);
    log::setOutput(log::Output{});
    log::setLevel(log::Level::Info);
  }
};

}  // namespace tessellon::testing
