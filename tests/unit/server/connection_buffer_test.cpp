#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace tessellon::http
