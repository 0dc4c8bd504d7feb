#include "platform/http/body_drain.h"

#include <gtest/gtest.h>

#include <string>

namespace tessellon::http {
namespace {

using Kind = BodyDrain::Kind;
using State = BodyDrain::State;

struct Case {
  const char* name;
  Kind kind;
  unsigned long long length;
  std::string body;   // the body as sent
  State state;        // once all of it has arrived
  std::size_t taken;  // how much of it belongs to the body
};

// Fed a byte at a time and all at once, the drain ends where the body ends
// and leaves what follows for the next request.
TEST(BodyDrainTest, EndsWhereTheBodyEnds) {
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  const Case cases[] = {
      {"sized", Kind::Sized, 5, "abcde" + next, State::Finished, 5},
      {"sized still coming", Kind::Sized, 50, "abcde", State::Draining, 5},
      {"chunks", Kind::Chunked, 0, "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n" + next, State::Finished,
       24},
      {"trailers", Kind::Chunked, 0, "1\r\na\r\n0\r\nT: v\r\n\r\n" + next, State::Finished, 17},
      {"chunk data looks like a request", Kind::Chunked, 0, "4\r\n\r\n\r\n\r\n0\r\n\r\n",
       State::Finished, 14},
      {"data without its CRLF", Kind::Chunked, 0, "2\r\nabX\r\n", State::Broken, 8},
      {"size out of range", Kind::Chunked, 0, "ffffffffffffffffff\r\n", State::Broken, 20},
      {"to the end", Kind::ToTheEnd, 0, "anything" + next, State::Draining, 8 + next.size()},
  };
  for (const Case& c : cases) {
    BodyDrain whole(c.kind, c.length);
    EXPECT_EQ(whole.take(c.body), c.taken) << c.name;
    EXPECT_EQ(whole.state(), c.state) << c.name;

    BodyDrain bytewise(c.kind, c.length);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < c.body.size(); ++i) {
      taken += bytewise.take(std::string_view(c.body).substr(i, 1));
    }
    EXPECT_EQ(taken, c.taken) << c.name;
    EXPECT_EQ(bytewise.state(), c.state) << c.name;
  }
}

TEST(BodyDrainTest, ABodyToTheEndIsWholeWhenTheStreamEnds) {
  BodyDrain drain(Kind::ToTheEnd, 0);
  drain.take("abc");
  drain.streamEnded();
  EXPECT_EQ(drain.state(), State::Finished);
  EXPECT_EQ(drain.emptyBody(), "");
  EXPECT_EQ(BodyDrain(Kind::Chunked, 0).emptyBody(), "0\r\n\r\n");
}

}  // namespace
}  // namespace tessellon::http
