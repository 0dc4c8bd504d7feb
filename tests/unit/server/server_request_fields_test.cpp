// What the server fills in besides the parsed request, over plain HTTP and
// over TLS alike: when the request was whole, and a look, consuming nothing,
// at whether the client has gone while its answer is being made.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/server/server.h"
#include "serving_test.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/test_certificates.h"

namespace tessellon::http {
namespace {

using tessellon::testing::eventually;
using tessellon::testing::TestCertificates;
using testing::RawConnection;
using testing::request;
using testing::RunningServer;

struct Seen {
  std::atomic<bool> arrivedBeforeAnswering{false};
  std::atomic<bool> goneAtFirst{true};
  std::atomic<bool> goneLater{false};
  // Set once the first look was taken: the client leaves only then.
  std::atomic<bool> firstLookTaken{false};
};

// Answers once the client has gone (or the patience ran out); notes what the
// first request saw.
Handler waitingForTheClientToGo(Seen& seen) {
  return [&seen](const Request& request) {
    if (request.path != "/a") return plainTextResponse(200, "other\n");
    seen.arrivedBeforeAnswering = request.arrival <= std::chrono::steady_clock::now();
    seen.goneAtFirst = request.clientHasGone();
    seen.firstLookTaken = true;
    seen.goneLater = eventually([&] { return request.clientHasGone(); });
    return plainTextResponse(200, "late\n");
  };
}

TEST(ServerRequestFields, PlainClientGoneAndArrival) {
  Seen seen;
  RunningServer server(waitingForTheClientToGo(seen), {});
  {
    RawConnection connection(server.port());
    // A request pipelined behind it must not read as the client still there.
    ASSERT_TRUE(connection.send(request("GET", "/a") + request("GET", "/b")));
    ASSERT_TRUE(eventually([&] { return seen.firstLookTaken.load(); }));
  }
  ASSERT_TRUE(eventually([&] { return seen.goneLater.load(); }));
  EXPECT_TRUE(seen.arrivedBeforeAnswering);
  EXPECT_FALSE(seen.goneAtFirst);
}

TEST(ServerRequestFields, TlsClientGone) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  TlsSettings settings;
  settings.certFile = certs.serverCert();
  settings.keyFile = certs.serverKey();
  Seen seen;
  RunningServer server(waitingForTheClientToGo(seen), ServerOptions{settings});
  // Sends the request and leaves before the answer comes, once the handler
  // has had its first look.
  {
    RawConnection connection(server.port());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    ASSERT_TRUE(context);
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
    ASSERT_TRUE(tls);
    SSL_set_fd(tls.get(), connection.fd());
    ASSERT_EQ(SSL_connect(tls.get()), 1);
    const std::string bytes = request("GET", "/a");
    ASSERT_EQ(SSL_write(tls.get(), bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    ASSERT_TRUE(eventually([&] { return seen.firstLookTaken.load(); }));
  }
  ASSERT_TRUE(eventually([&] { return seen.goneLater.load(); }));
  EXPECT_TRUE(seen.arrivedBeforeAnswering);
  EXPECT_FALSE(seen.goneAtFirst);
}

}  // namespace
}  // namespace tessellon::http
