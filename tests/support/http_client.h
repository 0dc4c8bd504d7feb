#pragma once

// A raw HTTP/1.1 client for the server tests: it shows the bytes the server
// really sent (no decompression, duplicate headers kept) and never waits
// longer than its patience, so a broken server fails a test instead of
// hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessellon::http::testing {

// Applied to each single poll, so every piece of data that arrives starts the time anew.
inline constexpr auto patience = std::chrono::seconds(10);

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // Compares exactly, so the name must be given in lower case, as receive stores it. Repeated
  // headers come back in the order they were sent.
  std::vector<std::string> all(const std::string& lowerName) const {
    std::vector<std::string> values;
    for (const auto& [name, value] : headers) {
      if (name == lowerName) values.push_back(value);
    }
    return values;
  }
  std::string header(const std::string& lowerName) const {
    auto values = all(lowerName);
    return values.empty() ? "" : values.front();
  }
};

class RawConnection {
 public:
  explicit RawConnection(int port) : RawConnection(port, INADDR_ANY) {}
  // From the loopback address `source` (host order, e.g. 127.0.0.2), so that
  // the server sees clients of different addresses.
  RawConnection(int port, in_addr_t source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != INADDR_ANY) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(source);
      // Not from that address, no connection: the test would see the wrong source.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  RawConnection(RawConnection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the test process. The call may also take only part of the data, hence the loop.
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one response; a HEAD response has no body whatever its length says.
  std::optional<RawResponse> receive(bool head = false) {
    std::size_t end;
    // One read may bring half a header block or several responses, so the buffer is searched
    // before more is read.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse response;
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t lineEnd = head_text.find("\r\n");
    std::string statusLine = head_text.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code stands at positions 9 to 11, so a shorter line than 12
    // characters cannot hold one.
    if (statusLine.size() < 12) return std::nullopt;
    response.status = std::stoi(statusLine.substr(9, 3));
    // lineEnd is the break before the header to be read. On the last header the search finds no
    // further break, which ends the loop after that line.
    while (lineEnd != std::string::npos) {
      std::size_t start = lineEnd + 2;
      lineEnd = head_text.find("\r\n", start);
      std::string line = head_text.substr(
          start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
      response.headers.emplace_back(name,
                                    valueStart == std::string::npos ? "" : line.substr(valueStart));
    }
    // Must come before the length is used: a HEAD answer may announce a length, and waiting for
    // those bytes would run into the timeout.
    if (head) return response;
    std::string length = response.header("content-length");
    // Without a Content-Length the body stays empty, and bytes that follow the headers remain in
    // the buffer, where readUntilClosed can pick them up.
    std::size_t want = length.empty() ? 0 : std::stoul(length);
    while (buffer_.size() < want) {
      if (!fill()) return std::nullopt;
    }
    response.body = buffer_.substr(0, want);
    buffer_.erase(0, want);
    return response;
  }

  // Everything the server sends until it closes the connection (by an end of
  // stream or a reset); nothing when it is still open after the patience.
  std::optional<std::string> readUntilClosed() {
    // Starts with what an earlier receive read beyond its response, or those bytes would be
    // missing from the result.
    std::string got = std::exchange(buffer_, std::string());
    char chunk[16384];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs()) <= 0) return std::nullopt;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return got;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // True when the server closed the connection (end of stream) in time.
  bool closedByServer() {
    char byte;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs()) <= 0) return false;
    // Only an orderly end of stream gives 0. Unread data gives 1 and a reset gives -1, and both
    // count as not closed. The byte read is not put back, and buffer_ is not looked at.
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  static int timeoutMs() {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(patience).count());
  }

  // Appends whatever one read delivers. A timeout, an end of stream and a socket error all give
  // false, so receive answers nothing for each of them.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs()) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// Headers are given as "Name: value" without a line break. Content-Length is added only for a
// body, so a test that gives one must not pass that header too.
inline std::string request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& headers = {},
                           const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& header : headers) text += header + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// One request on a fresh connection.
inline std::optional<RawResponse> fetch(int port, const std::string& method,
                                        const std::string& target,
                                        const std::vector<std::string>& headers = {}) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send(request(method, target, headers))) {
    return std::nullopt;
  }
  // The method decides whether a body is expected; it is compared in upper case.
  return connection.receive(method == "HEAD");
}

// The data of a gzip stream, or nullopt when it is not one.
inline std::optional<std::string> gunzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 makes zlib accept the gzip format only, so a plain zlib stream is refused.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    // Input that is empty or cut short ends here too: inflate can make no progress and returns
    // Z_BUF_ERROR, so the loop does not run forever.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&stream);
      return std::nullopt;
    }
    // avail_out is the space left over: with 16000 of 16384 bytes unused, 384 are appended.
    out.append(chunk, sizeof chunk - stream.avail_out);
  } while (rc != Z_STREAM_END);
  // Bytes left after the end of the stream make the whole result nothing, so data trailing the
  // gzip body does not go unnoticed.
  bool whole = stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace tessellon::http::testing
