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

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
  for (;;) {
    const std::size_t lineEnd = stream.find("\r\n", pos);
    if (lineEnd == std::string::npos) return std::string::npos;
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
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RecordingProxy::~RecordingProxy() {
  stopping_ = true;
  if (wakeFd_[1] >= 0) ::close(wakeFd_[1]);  // every poll sees the hang-up
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : pumps_) t.join();
  for (int fd : {listenFd_, wakeFd_[0]}) {
    if (fd >= 0) ::close(fd);
  }
}

void RecordingProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_ || fds[1].revents != 0) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    streams_.push_back(std::make_unique<Stream>());
    pumps_.emplace_back([this, client, stream = streams_.back().get()] { pump(client, *stream); });
  }
}

void RecordingProxy::pump(int client, Stream& stream) {
  const int server = connectTo(upstreamPort_);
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
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      {
        std::lock_guard lock(mu_);
        (i == 0 ? stream.toServer : stream.toClient).append(buf, static_cast<std::size_t>(n));
      }
      closed = !sendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n));
    }
    if (closed) break;
  }
  ::close(client);
  ::close(server);
}

std::vector<HttpHead> RecordingProxy::requests() const {
  std::vector<HttpHead> out;
  std::lock_guard lock(mu_);
  for (const auto& s : streams_) {
    auto heads = httpHeads(s->toServer);
    out.insert(out.end(), heads.begin(), heads.end());
  }
  return out;
}

std::vector<HttpHead> RecordingProxy::responses() const {
  std::vector<HttpHead> out;
  std::lock_guard lock(mu_);
  for (const auto& s : streams_) {
    auto heads = httpHeads(s->toClient);
    out.insert(out.end(), heads.begin(), heads.end());
  }
  return out;
}

}  // namespace tessellon::testing
