#pragma once

// The HTTP library's stream over a connection, for the worker answering it:
// reads come from the bytes the event loop buffered (and, for a body the
// loop did not hold, from the socket, waiting without a time limit); writes
// are queued for the loop to send, so a client slow to read holds no worker.

#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include "platform/http/connection.h"

namespace tessellon::http {

// The pieces of a body, sent one after another.
using LentPieces = std::vector<std::shared_ptr<const std::string>>;

class ConnectionStream : public httplib::Stream {
 public:
  explicit ConnectionStream(Connection& connection) : connection_(connection) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return connection_.fd(); }

  // A body about to be written through this stream: the bytes that lie in
  // its pieces are queued by reference instead of copied.
  void lend(std::shared_ptr<const LentPieces> body) { lent_ = std::move(body); }
  // Sends what is queued as far as the socket takes it now, never waiting:
  // for an answer still being written, what the client has read need not be
  // held. The rest goes out from the event loop as ever.
  void sendQueued();

 private:
  // Fewer, larger sends: each wakes the reader and costs a system call.
  static constexpr std::size_t sendAtLeast = 256 * 1024;

  Connection& connection_;
  std::shared_ptr<const LentPieces> lent_;
  std::size_t queuedSinceSend_ = 0;
};

}  // namespace tessellon::http
