#pragma once

// The HTTP library's stream over a connected socket with blocking reads and
// writes and no time limits: a slow scrape is never cut off, and a stalled
// client holds only the thread serving its connection.

#include <string>

#include <httplib.h>

namespace tessellon::http {

class SocketStream : public httplib::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace tessellon::http
