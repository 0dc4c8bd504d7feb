// Connection flood benchmark: the real binary holding thousands of idle
// keep-alive connections and clients stalled in their headers, measured from
// /proc (threads, resident memory, descriptors) at rest, under the flood and
// after the clients close, with the time of scrapes answered beside them.
//
//   connection_flood_bench [--idle N] [--stalled M] [--scrapes K] [--binary PATH] [--tls]
//                          [--hello]
//
// Defaults: 5000 idle (every other one answered once before idling), 500
// stalled, 20 scrapes. With --tls the binary serves HTTPS from a web
// configuration file with certificates made by the openssl command; idle
// connections are handshaken, stalled ones stop inside their handshake: in
// their first record, or with --hello after a whole ClientHello, so that the
// server has answered it and waits mid-handshake. The
// database is unreachable on purpose, so a scrape is the exporter's own cycle
// without any SQL. The binary defaults to $TESSELLON_BINARY, else the
// tessellon beside the build directory's bench/.

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include "platform/server/descriptor_limit.h"
#include "served_binary.h"
#include "support/exporter_process.h"
#include "support/http_client.h"
#include "support/process_status.h"
#include "support/test_certificates.h"

using tessellon::bench::giveUp;
using tessellon::http::testing::fetch;
using tessellon::http::testing::RawConnection;
using tessellon::http::testing::request;
namespace status = tessellon::testing;

namespace {

struct Options {
  int idle = 5000;
  int stalled = 500;
  int scrapes = 20;
  bool tls = false;
  bool hello = false;
  std::string binary;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  tessellon::bench::parseBenchFlags(
      argc, argv,
      {.switches = {{"tls", &o.tls}, {"hello", &o.hello}},
       .numbers = {{"idle", &o.idle}, {"stalled", &o.stalled}, {"scrapes", &o.scrapes}},
       .binary = &o.binary});
  return o;
}

void report(const char* when, pid_t pid) {
  std::printf("%-22s %8ld %10ld %12ld\n", when, status::threadCount(pid), status::residentKb(pid),
              status::openDescriptors(pid));
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// One client of the flood: a TCP connection, over TLS once handshaken.
class FloodClient {
 public:
  explicit FloodClient(int port) : tcp_(port) {}

  bool handshake(SSL_CTX* context) {
    ssl_.reset(SSL_new(context));
    SSL_set_fd(ssl_.get(), tcp_.fd());
    return SSL_connect(ssl_.get()) == 1;
  }

  // Asks for a path that is not served and reads the whole 404 answer.
  bool askOnce() {
    const std::string asked = request("GET", "/");
    if (!ssl_) return tcp_.send(asked) && tcp_.receive().has_value();
    if (SSL_write(ssl_.get(), asked.data(), static_cast<int>(asked.size())) <= 0) return false;
    std::string got;
    char chunk[4096];
    while (got.find("404 page not found\n") == std::string::npos) {
      int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
      if (n <= 0) return false;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Stops part-way: in its request's headers, or in the TLS handshake.
  bool stall(bool tls) {
    return tls ? tcp_.send(std::string("\x16\x03\x01\x02\x00\x01\x00", 7))
               : tcp_.send("GET /metrics HTTP/1.1\r\nHost: x\r\nAcc");
  }

  // Sends a whole ClientHello and never reads the server's answer.
  bool stallAfterHello(SSL_CTX* context) {
    ssl_.reset(SSL_new(context));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in, out);
    SSL_connect(ssl_.get());  // wants to read: the hello is written
    char* hello = nullptr;
    const long size = BIO_get_mem_data(out, &hello);
    const bool sent = size > 0 && tcp_.send(std::string(hello, static_cast<std::size_t>(size)));
    ssl_.reset();
    return sent;
  }

  bool connected() const { return tcp_.connected(); }

 private:
  RawConnection tcp_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// Milliseconds of each scrape, each on a fresh connection.
std::vector<double> scrapeTimes(int port, int count, bool tls) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    int answered = 0;
    if (tls) {
      httplib::SSLClient https("127.0.0.1", port);
      https.enable_server_certificate_verification(false);
      auto response = https.Get("/metrics");
      answered = response ? response->status : 0;
    } else {
      auto response = fetch(port, "GET", "/metrics");
      answered = response ? response->status : 0;
    }
    if (answered != 200) giveUp("a scrape beside the flood failed");
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  tessellon::http::raiseDescriptorLimit();

  std::vector<std::string> args;
  std::unique_ptr<tessellon::testing::TestCertificates> certs;
  std::unique_ptr<SSL_CTX, SslContextFree> client;
  if (o.tls) {
    certs = std::make_unique<tessellon::testing::TestCertificates>();
    if (!certs->ok()) giveUp("openssl could not make the certificates");
    args.push_back(
        "--web.config.file=" +
        certs->write("web.yml", "tls_server_config:\n  cert_file: " + certs->serverCert() +
                                    "\n  key_file: " + certs->serverKey() + "\n"));
    client.reset(SSL_CTX_new(TLS_client_method()));
  }
  tessellon::testing::ExporterOptions exporterOptions = tessellon::testing::withDataSource(
      "postgresql://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2", args);
  exporterOptions.binary = o.binary;
  exporterOptions.captureOutput = false;
  tessellon::testing::ExporterProcess exporter(exporterOptions);
  if (!exporter.waitUntilListening()) giveUp("the binary did not listen: " + o.binary);
  const int port = exporter.port();
  const pid_t pid = exporter.pid();

  std::printf("connection flood%s: %d idle + %d stalled connections, %s\n",
              o.tls ? " over TLS" : "", o.idle, o.stalled, o.binary.c_str());
  std::printf("%-22s %8s %10s %12s\n", "", "threads", "VmRSS kB", "descriptors");
  std::vector<double> quiet = scrapeTimes(port, o.scrapes, o.tls);
  report("at rest", pid);
  const long restingDescriptors = status::openDescriptors(pid);
  const long restingKb = status::residentKb(pid);

  std::vector<double> beside;
  {
    std::vector<FloodClient> clients;
    clients.reserve(o.idle + o.stalled);
    for (int i = 0; i < o.idle; ++i) {
      FloodClient& connection = clients.emplace_back(port);
      if (!connection.connected()) giveUp("connection " + std::to_string(i) + " failed");
      if (o.tls && !connection.handshake(client.get())) {
        giveUp("handshake " + std::to_string(i) + " failed");
      }
      if (i % 2 == 0 && !connection.askOnce()) {
        giveUp("idle connection " + std::to_string(i) + " was not answered");
      }
    }
    for (int i = 0; i < o.stalled; ++i) {
      FloodClient& stalled = clients.emplace_back(port);
      if (!(o.tls && o.hello ? stalled.stallAfterHello(client.get()) : stalled.stall(o.tls))) {
        giveUp("stalled connection " + std::to_string(i) + " failed");
      }
    }
    // Let the server take every connection before it is measured.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status::openDescriptors(pid) < restingDescriptors + o.idle + o.stalled &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Measured before the scrapes beside them, which leave memory of their own.
    const long floodKb = status::residentKb(pid);
    report("under the flood", pid);
    if (o.idle + o.stalled > 0) {
      std::printf("per connection:        %.2f kB (VmRSS growth / %d)\n",
                  static_cast<double>(floodKb - restingKb) / (o.idle + o.stalled),
                  o.idle + o.stalled);
    }
    beside = scrapeTimes(port, o.scrapes, o.tls);
  }

  const auto closed = std::chrono::steady_clock::now();
  while (status::openDescriptors(pid) > restingDescriptors &&
         std::chrono::steady_clock::now() - closed < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double settle =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  report("after they closed", pid);
  std::printf("back to rest in %.2f s\n", settle);
  std::printf("scrape at rest:         median %.2f ms, max %.2f ms over %d\n",
              quiet[quiet.size() / 2], quiet.back(), o.scrapes);
  std::printf("scrape beside them:     median %.2f ms, max %.2f ms over %d\n",
              beside[beside.size() / 2], beside.back(), o.scrapes);
  return 0;
}
