/*
 * Supplies the calls through which OpenSSL moves a session's bytes. newSocketBio stores the source
 * as the BIO's data, and the read and write calls find it there. A call that would block sets a
 * retry flag, which is how OpenSSL tells waiting from failure.
 */
#include "platform/tls/socket_bio.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessellon::http {
namespace {

SocketSource& sourceOf(BIO* bio) {
  return *static_cast<SocketSource*>(BIO_get_data(bio));
}

bool retryable(int errnum) {
  return errnum == EAGAIN || errnum == EWOULDBLOCK || errnum == EINTR;
}

int writeSocket(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(sourceOf(bio).fd, data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (retryable(errno)) BIO_set_retry_write(bio);
  return 0;
}

int readSocket(BIO* bio, char* data, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  SocketSource& source = sourceOf(bio);
  if (source.replayed < source.replay.size()) {
    // With 300 bytes kept and reads of 128, the counts are 128, 128 and 44; only the read after
    // those touches the socket.
    std::size_t count = std::min(size, source.replay.size() - source.replayed);
    std::memcpy(data, source.replay.data() + source.replayed, count);
    source.replayed += count;
    if (source.replayed == source.replay.size()) {
      // The swap lets go of the buffer, which clear() would normally keep.
      std::string().swap(source.replay);
      source.replayed = 0;
    }
    *read = count;
    return 1;
  }
  ssize_t n = ::recv(source.fd, data, size, 0);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  // At the end of the stream recv gives 0 and errno means nothing, so no retry is asked for.
  if (n < 0 && retryable(errno)) BIO_set_retry_read(bio);
  return 0;
}

long controlSocket(BIO*, int command, long, void*) {
  // Writes go straight to the socket: there is nothing to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int createSocket(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessellon socket");
    if (made == nullptr) return made;
    BIO_meth_set_write_ex(made, writeSocket);
    BIO_meth_set_read_ex(made, readSocket);
    BIO_meth_set_ctrl(made, controlSocket);
    BIO_meth_set_create(made, createSocket);
    return made;
  }();
  return method;
}

}  // namespace

BIO* newSocketBio(SocketSource& source) {
  BIO_METHOD* method = socketMethod();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, &source);
  return bio;
}

}  // namespace tessellon::http
