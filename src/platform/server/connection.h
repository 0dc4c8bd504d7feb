#pragma once

// One client connection: its socket, its TLS session when there is one, the
// bytes read but not yet parsed, and the answer bytes not yet sent. The event
// loop reads, parses and writes it without ever blocking; a worker answers
// the parsed request, queueing its answer for the loop to send, and never
// reads from the client. It belongs to one of them at a time.

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request_parser.h"
#include "platform/server/eviction.h"
#include "platform/server/socket.h"
#include "platform/tls/socket_bio.h"
#include "platform/tls/ssl_session.h"

namespace tessellon::http {

enum class IoStatus {
  Done,       // the step finished (for a read: bytes arrived)
  WantRead,   // try again once the socket is readable
  WantWrite,  // try again once the socket is writable
  Closed,     // the client ended its side of the stream
  Failed,     // the connection is broken
};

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
  // Gives back the session and the descriptor at once.
  void release();

  // The bytes read and not yet parsed.
  std::string_view input() const { return std::string_view(input_).substr(consumed_); }
  void consume(std::size_t count);

  void queue(std::string_view bytes);
  // Sends part of a text that is kept alive rather than copied.
  void queueShared(std::shared_ptr<const std::string> text, std::size_t offset, std::size_t length);
  bool hasOutput() const { return next_ < output_.size(); }
  // What the connection holds for its client: its own state, the bytes read
  // and not parsed, the request as parsed so far, the answer not yet sent
  // and its TLS session (as OpenSSL's usual figures).
  std::size_t heldBytes() const;
  bool handshaking() const { return tls_ && !handshaken; }

  // Where the connection is: with the event loop (reading a request, or
  // sending an answer), or away with its parsed request.
  enum class Stage {
    Loop,      // reading, parsing or sending, watched by the loop
    Checking,  // its credentials being checked on the slow-check lane
    Parked,    // a scrape waiting its turn, without a thread
    Answered,  // at a worker, its answer being made
  };

  // The event loop's notes on this connection.
  RequestParser parser;
  Stage stage = Stage::Loop;
  bool handshaken = false;
  bool peerClosed = false;         // the client has sent all it ever will
  bool closeAfterOutput = false;   // the answer sent, the connection ends
  bool continueSent = false;       // "100 Continue" went out for the request being read
  bool slowChecked = false;        // the request's slow check has run
  bool inTurn = false;             // answered as the scrape whose turn it is
  bool answeredOnce = false;       // a request has been answered on it
  bool closed = false;             // released; only its memory is left for a moment
  bool lingering = false;          // answered for the last time, the client's rest dropped
  bool closeWhenBack = false;      // chosen to make room while a thread held it
  bool handshakeDeferred = false;  // its TLS handshake waits for the loop's next slice
  std::uint64_t serial = 0;        // tells it from a later connection at the same address
  std::string source;              // the client's address, without its port
  std::size_t requestBytes = 0;    // of the request being parsed, fed to the parser
  EvictionPlace eviction;
  unsigned watched = 0;  // the epoll events asked for; 0: not in the set
  // Since when it has waited for the client: accepted, answered, or the
  // first byte of the request being read.
  std::chrono::steady_clock::time_point waitingSince = std::chrono::steady_clock::now();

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
  std::size_t unsent_ = 0;
};

}  // namespace tessellon::http
