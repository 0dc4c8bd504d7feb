/*
 * Relays bytes between clients and a loopback server while storing them, and parses the stored
 * streams into HTTP heads on request. One thread accepts; each accepted client gets its own thread
 * and Stream, and its own connection to the server. The relay itself knows nothing of HTTP, as
 * parsing works on the copies. mu_ guards those copies, which the pumps extend while a test reads
 * them, and closing the write end of the wake pipe ends the threads' polls.
 */
#include "support/recording_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tessellon::testing {
namespace {

// send may take only part of the data, so it repeats with the rest. MSG_NOSIGNAL turns a write to
// a closed peer into an error return instead of a SIGPIPE that would end the test program.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Takes the head without its closing empty line, so the last field has no line break after it: end
// is then npos, the line runs to the end of the text and the loop stops. "Content-Length: 5" is
// stored as content-length with the value 5.
HttpHead parseHead(std::string_view text) {
  HttpHead head;
  std::size_t end = text.find("\r\n");
  head.startLine = std::string(text.substr(0, end));
  while (end != std::string_view::npos) {
    const std::size_t start = end + 2;
    end = text.find("\r\n", start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::size_t value = line.find_first_not_of(" \t", colon + 1);
    head.fields[lower(std::string(line.substr(0, colon)))] =
        value == std::string_view::npos ? "" : std::string(line.substr(value));
  }
  return head;
}

// Skips a chunked body starting at pos; npos when it is cut off.
std::size_t skipChunked(const std::string& stream, std::size_t pos) {
  // Traced on 5\r\nhello\r\n0\r\n\r\n from 0: size 5 moves pos from 3 to 10, the zero chunk puts
  // it at 13, and the empty line found there gives 15, the start of the next message.
  for (;;) {
    const std::size_t lineEnd = stream.find("\r\n", pos);
    if (lineEnd == std::string::npos) return std::string::npos;
    // strtoul stops at the first character that is not a hex digit, so a chunk extension after the
    // size is ignored.
    const std::size_t size = std::strtoul(stream.c_str() + pos, nullptr, 16);
    pos = lineEnd + 2;
    if (size == 0) {
      // Trailer fields up to the empty line.
      const std::size_t end = stream.find("\r\n", pos);
      if (end == std::string::npos) return std::string::npos;
      if (end == pos) return end + 2;
      pos = stream.find("\r\n\r\n", pos);
      return pos == std::string::npos ? pos : pos + 4;
    }
    pos += size + 2;
    if (pos > stream.size()) return std::string::npos;
  }
}

}  // namespace

std::vector<HttpHead> httpHeads(const std::string& stream) {
  std::vector<HttpHead> heads;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t end = stream.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    HttpHead head = parseHead(std::string_view(stream).substr(pos, end - pos));
    pos = end + 4;
    const bool response = head.startLine.starts_with("HTTP/");
    const std::string length = head.field("content-length");
    const bool chunked = lower(head.field("transfer-encoding")) == "chunked";
    // Stored before the body is skipped, so a message whose body is still arriving is listed too.
    // What the framing needs was read above, since the move empties head.
    heads.push_back(std::move(head));
    if (!length.empty()) {
      pos += std::strtoul(length.c_str(), nullptr, 10);
    } else if (chunked) {
      pos = skipChunked(stream, pos);
    } else if (response) {
      break;
    }
    if (pos == std::string::npos) break;
  }
  return heads;
}

RecordingProxy::RecordingProxy(int upstreamPort) : upstreamPort_(upstreamPort) {
  if (!listener_.ok() || ::pipe2(wakeFd_, O_CLOEXEC) != 0) return;
  port_ = listener_.port();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined before the pumps because it alone adds to pumps_; after that the vector
// can be walked without the lock. The read end is closed last, as the threads poll it until they
// finish.
RecordingProxy::~RecordingProxy() {
  stopping_ = true;
  if (wakeFd_[1] >= 0) ::close(wakeFd_[1]);  // every poll sees the hang-up
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : pumps_) t.join();
  if (wakeFd_[0] >= 0) ::close(wakeFd_[0]);
}

void RecordingProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_ || fds[1].revents != 0) return;
    const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    // Held by pointer so that the reference given to the pump stays valid when the vector grows.
    streams_.push_back(std::make_unique<Stream>());
    pumps_.emplace_back([this, client, connection = streams_.size() - 1,
                         stream = streams_.back().get()] { pump(client, connection, *stream); });
  }
}

void RecordingProxy::pump(int client, std::size_t connection, Stream& stream) {
  const int server = connectToLoopback(upstreamPort_);
  if (server < 0) {
    ::close(client);
    return;
  }
  pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
  char buf[16384];
  while (!stopping_) {
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) break;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      // A hang-up or error also sets revents; recv then returns 0 or less, and the end of either
      // side closes both.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      {
        // Stored before it is forwarded, so bytes a peer has received are already in the copy. The
        // lock is released before the send, which may block.
        std::lock_guard lock(mu_);
        (i == 0 ? stream.toServer : stream.toClient).append(buf, static_cast<std::size_t>(n));
        if (i == 0) sent_.push_back({connection, std::string(buf, static_cast<std::size_t>(n))});
      }
      closed = !sendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n));
    }
    if (closed) break;
  }
  ::close(client);
  ::close(server);
}

// Parses every stream from its start on each call, under the lock, so the result is a snapshot:
// connections in the order accepted, not messages by time.
std::vector<HttpHead> RecordingProxy::heads(std::string Stream::*direction) const {
  std::vector<HttpHead> out;
  std::lock_guard lock(mu_);
  for (const auto& s : streams_) {
    auto found = httpHeads((*s).*direction);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

}  // namespace tessellon::testing
