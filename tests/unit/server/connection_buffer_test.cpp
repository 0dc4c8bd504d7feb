#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/server/connection.h"

namespace tessellon::http {
namespace {

// A client that pipelines without end always leaves part of a request
// unparsed: the bytes already parsed must not pile up in front of it.
TEST(ConnectionBuffer, PipelinedInputDoesNotGrowWithEveryRequestParsed) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
  Connection connection{Socket(ends[0]), false};
  const Socket client(ends[1]);
  const std::string sent(1000, 'x');
  char scratch[4096];
  std::size_t most = 0;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(::write(client.fd(), sent.data(), sent.size()), 1000);
    ASSERT_EQ(connection.receive(scratch, sizeof scratch), IoStatus::Done);
    connection.consume(connection.input().size() - 10);  // parsed all but a partial request
    most = std::max(most, connection.heldBytes());
  }
  EXPECT_EQ(connection.input(), std::string(10, 'x'));
  EXPECT_LT(most, 16 * 1024u) << "2 MB went through";
}

// Between requests a kept-alive connection holds nothing of ours but itself:
// the request read, the answer sent and their buffers are all given back,
// however the answer was queued.
TEST(ConnectionBuffer, IdleAfterAnAnswerHoldsNoBuffer) {
  struct Case {
    const char* name;
    bool shared;        // the answer queued by reference rather than copied
    std::size_t bytes;  // the answer's size
  };
  for (const Case& c : {Case{"copied", false, 100}, Case{"copied, large", false, 256 * 1024},
                        Case{"shared", true, 100}, Case{"shared, large", true, 256 * 1024}}) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    Connection connection{Socket(ends[0]), false};
    const Socket client(ends[1]);
    // A new connection holds no buffer yet.
    const std::size_t fresh = connection.heldBytes();
    const std::string asked = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(client.fd(), asked.data(), asked.size()), static_cast<ssize_t>(asked.size()));
    char scratch[4096];
    ASSERT_EQ(connection.receive(scratch, sizeof scratch), IoStatus::Done);
    connection.consume(connection.input().size());
    const std::string answer(c.bytes, 'a');
    if (c.shared) {
      connection.queueShared(std::make_shared<const std::string>(answer), 0, answer.size());
    } else {
      connection.queue(answer);
    }
    std::string got;
    while (connection.hasOutput()) {
      const IoStatus sent = connection.flush();
      ASSERT_TRUE(sent == IoStatus::Done || sent == IoStatus::WantWrite);
      char chunk[65536];
      for (ssize_t n; (n = ::read(client.fd(), chunk, sizeof chunk)) > 0;) got.append(chunk, n);
    }
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_EQ(connection.heldBytes(), fresh);
  }
}

}  // namespace
}  // namespace tessellon::http
