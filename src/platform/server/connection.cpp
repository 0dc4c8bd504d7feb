/*
 * Moves bytes between one client socket and two buffers, through TLS or in the clear. Received
 * bytes gather in input_, where consumed_ marks how far parsing got; answers wait in output_, with
 * next_ at the first unfinished piece and unsent_ counting the bytes left. Whether tls_ holds a
 * session picks the path for both directions. On a TLS connection startTls comes before handshake,
 * because the bytes read until then are replayed to the session. A step that cannot go on returns
 * the event to wait for, and is simply called again.
 */
#include "platform/server/connection.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tessellon::http {
namespace {

// An interrupted call counts as one that would block: the caller waits for the event and tries
// again.
bool retryable(int errnum) {
  return errnum == EAGAIN || errnum == EWOULDBLOCK || errnum == EINTR;
}

constexpr std::size_t maxPiecesPerSend = 16;

// OpenSSL's own state, as it measures under OpenSSL 3.0: a session whose
// handshake is under way holds its buffers and key exchange, an established
// one its keys (its record buffers go back when idle).
constexpr std::size_t handshakeBytes = 44 * 1024;
constexpr std::size_t sessionBytes = 14 * 1024;

}  // namespace

Connection::Connection(Socket socket, bool tls)
    : socket_(std::move(socket)), awaitingSession_(tls) {
  handshaken = !tls;
  source_.fd = socket_.fd();
}

void Connection::startTls(SslSession session) {
  awaitingSession_ = false;
  tls_ = std::move(session);
  // Copied before input_ is freed, since input() is a view into it.
  source_.replay.assign(input());
  std::string().swap(input_);
  consumed_ = 0;
  // Without a session, handshaken decides what follows: false makes handshake() fail, true lets
  // flush() send in the clear.
  if (!tls_) return;
  BIO* bio = newSocketBio(source_);
  if (bio == nullptr) {
    tls_.reset();
    return;
  }
  // Given the same BIO for both directions, the session takes over a single reference and frees
  // it.
  SSL_set_bio(tls_.get(), bio, bio);
  // Idle sessions give their record buffers back; a write cut short may be
  // resumed from a moved buffer, as the answer pieces are.
  SSL_set_mode(tls_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(tls_.get());
}

IoStatus Connection::tlsStatus(int result) {
  // SSL_get_error looks at the error queue too, so it must run before the queue is cleared.
  int reason = SSL_get_error(tls_.get(), result);
  // The error queue belongs to the thread: leave nothing for the next caller.
  ERR_clear_error();
  switch (reason) {
    case SSL_ERROR_WANT_READ:
      return IoStatus::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return IoStatus::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return IoStatus::Closed;
    default:
      return IoStatus::Failed;
  }
}

IoStatus Connection::handshake() {
  if (handshaken) return IoStatus::Done;
  if (!tls_) return IoStatus::Failed;
  int result = SSL_do_handshake(tls_.get());
  if (result == 1) {
    handshaken = true;
    return IoStatus::Done;
  }
  return tlsStatus(result);
}

IoStatus Connection::receive(char* scratch, std::size_t size) {
  std::size_t got = 0;
  if (tls_) {
    int result = SSL_read_ex(tls_.get(), scratch, size, &got);
    if (result != 1) return tlsStatus(result);
  } else {
    ssize_t n = ::recv(socket_.fd(), scratch, size, 0);
    if (n == 0) return IoStatus::Closed;
    if (n < 0) return retryable(errno) ? IoStatus::WantRead : IoStatus::Failed;
    got = static_cast<std::size_t>(n);
  }
  // What was parsed goes first: a client that keeps pipelining would
  // otherwise grow the buffer by every request it ever sent.
  if (consumed_ > 0) {
    input_.erase(0, consumed_);
    consumed_ = 0;
    // Shrinks only a buffer far larger than needed: with 1000 bytes left, 1000 new and a
    // 65536-byte scratch, one above 69536.
    if (input_.capacity() > 2 * (input_.size() + got) + size) input_.shrink_to_fit();
  }
  input_.append(scratch, got);
  return IoStatus::Done;
}

std::size_t Connection::heldBytes() const {
  std::size_t tls = 0;
  if (tls_) tls = handshaken ? sessionBytes : handshakeBytes;
  // Shared text counts in full through unsent_, even when other connections hold the same text.
  return sizeof(Connection) + input_.capacity() + source_.replay.capacity() + requestBytes +
         unsent_ + output_.capacity() * sizeof(Piece) + tls;
}

void Connection::consume(std::size_t count) {
  consumed_ += std::min(count, input_.size() - consumed_);
  if (consumed_ == input_.size()) {
    // An idle connection keeps no buffer.
    std::string().swap(input_);
    consumed_ = 0;
  }
}

void Connection::queue(std::string_view bytes) {
  if (bytes.empty()) return;
  unsent_ += bytes.size();
  // Owned bytes join the last piece; a shared text cannot be changed, so bytes after it start a
  // new one.
  if (hasOutput() && !output_.back().shared) {
    Piece& last = output_.back();
    last.owned.append(bytes);
    last.end = last.owned.size();
    return;
  }
  Piece piece;
  piece.owned.assign(bytes);
  piece.end = piece.owned.size();
  output_.push_back(std::move(piece));
}

// The range must lie within the text: a piece is finished only when offset reaches end.
void Connection::queueShared(std::shared_ptr<const std::string> text, std::size_t offset,
                             std::size_t length) {
  if (length == 0) return;
  unsent_ += length;
  Piece piece;
  piece.shared = std::move(text);
  piece.offset = offset;
  piece.end = offset + length;
  output_.push_back(std::move(piece));
}

void Connection::dropSentPieces() {
  // Sent pieces keep their emptied slots until all are out, so next_ stays a valid index.
  if (next_ == output_.size()) {
    std::vector<Piece>().swap(output_);
    next_ = 0;
  }
}

IoStatus Connection::flushPlain() {
  while (hasOutput()) {
    iovec parts[maxPiecesPerSend];
    std::size_t count = 0;
    for (std::size_t i = next_; i < output_.size() && count < maxPiecesPerSend; ++i, ++count) {
      std::string_view rest = output_[i].rest();
      parts[count] = {const_cast<char*>(rest.data()), rest.size()};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the process.
    ssize_t n = ::sendmsg(socket_.fd(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (retryable(errno)) return IoStatus::WantWrite;
      return IoStatus::Failed;
    }
    auto sent = static_cast<std::size_t>(n);
    unsent_ -= sent;
    // A send may stop inside a piece: 120 bytes taken from pieces of 100 and 50 finish the first
    // and leave the second at offset 20.
    while (sent > 0) {
      Piece& piece = output_[next_];
      std::size_t taken = std::min(sent, piece.end - piece.offset);
      piece.offset += taken;
      sent -= taken;
      if (piece.offset == piece.end) {
        piece = Piece();
        ++next_;
      }
    }
  }
  dropSentPieces();
  return IoStatus::Done;
}

IoStatus Connection::flushTls() {
  while (hasOutput()) {
    Piece& piece = output_[next_];
    std::string_view rest = piece.rest();
    std::size_t written = 0;
    // On failure offset stays put, so the retry offers the same bytes again, as OpenSSL requires.
    int result = SSL_write_ex(tls_.get(), rest.data(), rest.size(), &written);
    if (result != 1) return tlsStatus(result);
    unsent_ -= written;
    piece.offset += written;
    if (piece.offset == piece.end) {
      piece = Piece();
      ++next_;
    }
  }
  dropSentPieces();
  return IoStatus::Done;
}

IoStatus Connection::flush() {
  return tls_ ? flushTls() : flushPlain();
}

void Connection::release() {
  tls_.reset();
  socket_.reset();
  std::string().swap(input_);
  consumed_ = 0;
  std::vector<Piece>().swap(output_);
  next_ = 0;
  unsent_ = 0;
}

void Connection::sayGoodbye() {
  // SSL_shutdown must not run before the handshake is over; a refusal sent in the clear has
  // handshaken set but no session.
  if (!tls_ || !handshaken) return;
  SSL_shutdown(tls_.get());
  ERR_clear_error();
}

}  // namespace tessellon::http
