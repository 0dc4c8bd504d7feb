#pragma once

// One client connection: its socket, its TLS session when there is one, the
// bytes read but not yet parsed, and the answer bytes not yet sent. The event
// loop reads and writes it without ever blocking; a worker parses and answers
// the buffered request, queueing its answer for the loop to send. It belongs
// to one of them at a time.

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/body_drain.h"
#include "platform/http/request_framing.h"
#include "platform/http/socket.h"
#include "platform/http/socket_bio.h"

namespace tessellon::http {

enum class IoStatus {
  Done,       // the step finished (for a read: bytes arrived)
  WantRead,   // try again once the socket is readable
  WantWrite,  // try again once the socket is writable
  Closed,     // the client ended its side of the stream
  Failed,     // the connection is broken
};

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslSession = std::unique_ptr<SSL, SslFree>;

class Connection {
 public:
  // With `tls`, the connection waits for its TLS session (startTls) and
  // until then only reads what the client sends, without decrypting it.
  Connection(Socket socket, bool tls);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return socket_.fd(); }
  bool awaitingSession() const { return awaitingSession_; }
  // Binds the session to the socket; the bytes read so far are the first it
  // reads. A null session fails the handshake.
  void startTls(SslSession session);

  // Moves the TLS handshake on; Done once it is over (at once without TLS).
  IoStatus handshake();
  // Reads what the socket has, through `scratch`, onto the end of the input.
  IoStatus receive(char* scratch, std::size_t size);
  // Sends queued answer bytes; Done when none is left.
  IoStatus flush();
  // Tells a TLS client the stream ends here (one try, never waiting).
  void sayGoodbye();

  // The bytes read and not yet parsed.
  std::string_view input() const { return std::string_view(input_).substr(consumed_); }
  void consume(std::size_t count);
  // The unparsed bytes, for the event loop to rewrite in place.
  std::string& unparsedInput();
  // For a worker: copies buffered input, waiting for the client when none is
  // left. 0 at the end of the stream, -1 when the connection broke.
  ssize_t readWaiting(char* out, std::size_t size);

  void queue(std::string_view bytes);
  // Sends part of a text that is kept alive rather than copied.
  void queueShared(std::shared_ptr<const std::string> text, std::size_t offset, std::size_t length);
  bool hasOutput() const { return next_ < output_.size(); }

  // The event loop's notes on this connection.
  RequestFraming framing;
  bool handshaken = false;
  bool peerClosed = false;        // the client has sent all it ever will
  bool closeAfterOutput = false;  // the answer sent, the connection ends
  bool continueSent = false;      // "100 Continue" went out for the request being read
  bool atWorker = false;
  // The body too large to hold being dropped as it arrives, from `drainAt`
  // in the unparsed input on.
  std::optional<BodyDrain> drain;
  std::size_t drainAt = 0;
  unsigned watched = 0;                           // the epoll events asked for; 0: not in the set
  std::chrono::steady_clock::time_point arrival;  // when the request was whole

 private:
  struct Piece {
    std::shared_ptr<const std::string> shared;  // null: `owned` holds the bytes
    std::string owned;
    std::size_t offset = 0;
    std::size_t end = 0;
    std::string_view rest() const {
      const std::string& text = shared ? *shared : owned;
      return std::string_view(text).substr(offset, end - offset);
    }
  };

  IoStatus tlsStatus(int result);
  IoStatus flushPlain();
  IoStatus flushTls();
  void dropSentPieces();

  Socket socket_;
  SocketSource source_;  // what the TLS session reads through
  SslSession tls_;
  bool awaitingSession_ = false;
  std::string input_;
  std::size_t consumed_ = 0;
  std::vector<Piece> output_;
  std::size_t next_ = 0;  // the first piece not wholly sent
};

}  // namespace tessellon::http
