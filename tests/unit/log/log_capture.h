#pragma once

// Test helpers for the process-wide logger: catch what a file descriptor
// receives, and put the logger back as it was after each test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/log/log.h"
#include "platform/log/output.h"

namespace tessellon::log::testing {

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
    setObserver(nullptr);
    setOutput(Output{});
    setLevel(Level::Info);
  }
};

}  // namespace tessellon::log::testing
