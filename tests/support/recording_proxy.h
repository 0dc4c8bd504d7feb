#pragma once

// A TCP proxy on a free loopback port in front of a server on another one:
// it passes the bytes on unchanged in both directions and keeps a copy, so a
// test can see what a real client (Prometheus) asked for and what the
// server answered it without changing either side.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_process.h"

namespace tessellon::testing {

// The head of one HTTP message seen by the proxy.
struct HttpHead {
  std::string startLine;                      // request line or status line
  std::map<std::string, std::string> fields;  // names in lower case; the last value

  // The value of a field named in lower case, "" when absent.
  std::string field(const std::string& name) const {
    const auto it = fields.find(name);
    return it == fields.end() ? "" : it->second;
  }
};

class RecordingProxy {
 public:
  explicit RecordingProxy(int upstreamPort);
  ~RecordingProxy();  // stops accepting and closes every connection
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  // 0 when it could not listen.
  int port() const { return port_; }

  // The requests and the responses passed on so far, over every connection,
  // each in the order of its connection's stream.
  std::vector<HttpHead> requests() const { return heads(&Stream::toServer); }
  std::vector<HttpHead> responses() const { return heads(&Stream::toClient); }

  // What clients sent, as it was read: each piece with the number of its
  // connection (0 for the first accepted), in the order the pieces arrived
  // over all connections.
  struct Piece {
    std::size_t connection;
    std::string bytes;
  };
  std::vector<Piece> sentInOrder() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  struct Stream {
    std::string toServer, toClient;
  };
  void acceptLoop();
  void pump(int client, std::size_t connection, Stream& stream);
  std::vector<HttpHead> heads(std::string Stream::*direction) const;

  BoundPort listener_{true};
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  int upstreamPort_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::vector<Piece> sent_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

// The heads of the HTTP/1.1 messages in one direction of a connection, in
// order; bodies are skipped by their Content-Length or chunked framing.
// Requests without either have no body; a response without either runs to the
// end of the stream.
std::vector<HttpHead> httpHeads(const std::string& stream);

}  // namespace tessellon::testing
