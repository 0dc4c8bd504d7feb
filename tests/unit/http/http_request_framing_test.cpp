/*
 * Checks how RequestFraming judges the bytes received so far: Incomplete while more must arrive,
 * Ready once the library can answer, TooLarge when the header block exceeds its limit. Ready also
 * covers requests the library will refuse, since waiting for more would not change that answer.
 * Each update gets the buffer from its first byte, not just the new bytes, and the object
 * remembers its progress until reset. firstTlsRecord makes a similar decision about the first
 * record of a TLS connection.
 */
#include "platform/http/request_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace tessellon::http {
namespace {

// awaitsContinue defaults to false, so a row names it only where the client asked for 100-continue
// and its body has not arrived.
struct Case {
  std::string name;
  std::string bytes;
  Framing expected;
  bool awaitsContinue = false;
};

// A new RequestFraming for each call keeps the progress of one case out of the next.
FramingVerdict judge(const std::string& bytes) {
  RequestFraming framing;
  return framing.update(bytes);
}

TEST(RequestFraming, JudgesWhenTheLibraryCanAnswer) {
  // head stops after a complete field line, so a case can add fields and must supply the blank
  // line itself; chunked already ends with it.
  const std::string head = "POST /metrics HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  // Many rows hold a request line alone. A refused line is Ready at once, an accepted one
  // Incomplete because its headers are still to come, so the verdict shows which it was. With two
  // lengths, 2 and 9, the bytes "ab" are Ready only because the first counts. Chunk sizes are
  // hexadecimal: 200000 means 2097152 bytes, too many to hold, so there is no waiting for them.
  const Case cases[] = {
      {"nothing yet", "", Framing::Incomplete},
      {"request line unfinished", "GET /metr", Framing::Incomplete},
      {"headers unfinished", "GET /metrics HTTP/1.1\r\nAccept: te", Framing::Incomplete},
      {"no header", "GET /metrics HTTP/1.1\r\n\r\n", Framing::Ready},
      {"whole GET", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", Framing::Ready},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", Framing::Ready},
      // The library does not read a GET's body: its bytes are the next request.
      {"GET with a length", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", Framing::Ready},
      {"sized body partly here", head + "Content-Length: 5\r\n\r\nab", Framing::Incomplete},
      {"sized body whole", head + "Content-Length: 5\r\n\r\nabcde", Framing::Ready},
      {"length named in any case", head + "content-LENGTH:   3 \r\n\r\nab", Framing::Incomplete},
      {"first length counts", head + "Content-Length: 2\r\nContent-Length: 9\r\n\r\nab",
       Framing::Ready},
      {"empty length value is no header", head + "Content-Length:\r\n\r\n", Framing::Ready},
      {"bodiless POST", head + "\r\n", Framing::Ready},
      {"PUT sized", "PUT / HTTP/1.1\r\nContent-Length: 1\r\n\r\n", Framing::Incomplete},
      {"DELETE sized", "DELETE / HTTP/1.1\r\nContent-Length: 1\r\n\r\n", Framing::Incomplete},
      {"DELETE unsized", "DELETE / HTTP/1.1\r\n\r\n", Framing::Ready},
      // Chunked bodies are followed chunk by chunk.
      {"chunked, nothing yet", head + chunked, Framing::Incomplete},
      {"chunk size only", head + chunked + "5\r\n", Framing::Incomplete},
      {"chunk data partly in", head + chunked + "5\r\nab", Framing::Incomplete},
      {"chunk without its CRLF", head + chunked + "5\r\nabcde", Framing::Incomplete},
      {"last chunk without the blank line", head + chunked + "5\r\nabcde\r\n0\r\n",
       Framing::Incomplete},
      {"whole chunked body", head + chunked + "5\r\nabcde\r\n0\r\n\r\n", Framing::Ready},
      {"chunk extension and trailer", head + chunked + "3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n",
       Framing::Ready},
      {"trailer not yet ended", head + chunked + "0\r\nT: 1\r\n", Framing::Incomplete},
      {"chunked over a length",
       head + "Content-Length: 9\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", Framing::Ready},
      // What the library refuses or reads on by itself needs nothing more here.
      {"chunk data not followed by CRLF", head + chunked + "2\r\nabX\r\n", Framing::Ready},
      {"chunk larger than held", head + chunked + "200000\r\n", Framing::Ready},
      {"chunk size out of range", head + chunked + "ffffffffffffffffff\r\n", Framing::Ready},
      // An unsized body runs to the end of the stream, which the loop sees.
      {"unsized encoding", head + "Transfer-Encoding: gzip\r\n\r\nsome", Framing::Incomplete},
      {"unsized past what is held",
       head + "Transfer-Encoding: gzip\r\n\r\n" + std::string(RequestFraming::maxHeldBody + 1, 'a'),
       Framing::Ready},
      {"continue for a chunked body",
       head + chunked.substr(0, chunked.size() - 2) + "Expect: 100-continue\r\n\r\n",
       Framing::Incomplete, true},
      {"body too large to hold", head + "Content-Length: 2000000\r\n\r\n", Framing::Ready},
      // The library refuses these request lines before reading a header.
      {"unknown method", "BREW /pot HTTP/1.1\r\n", Framing::Ready},
      {"unknown version", "GET / HTTP/2.0\r\n", Framing::Ready},
      {"request line without CR", "GET / HTTP/1.1\n", Framing::Ready},
      {"leading blank line", "\r\nGET / HTTP/1.1\r\n", Framing::Ready},
      {"version with a suffix", "GET / HTTP/1.1x\r\n", Framing::Ready},
      {"a fourth part", "GET / HTTP/1.1 extra\r\n", Framing::Ready},
      {"two query parts", "GET /a?b?c HTTP/1.1\r\n", Framing::Ready},
      {"tab as separator", "GET\t/ HTTP/1.1\r\n", Framing::Ready},
      {"NUL in the line", std::string("GET / HTTP/1.1\0\r\n", 17), Framing::Ready},
      {"CR in the version", "GET / HTTP/1.1\r\r\n", Framing::Ready},
      // Blanks around the parts and empty parts are skipped.
      {"doubled spaces", "GET  /  HTTP/1.1\r\n", Framing::Incomplete},
      {"leading space", " GET / HTTP/1.1\r\n", Framing::Incomplete},
      {"trailing tab", "GET / HTTP/1.1\t\r\n", Framing::Incomplete},
      {"tab between spaces", "GET \t / HTTP/1.1\r\n", Framing::Incomplete},
      {"empty query parts", "GET /?? HTTP/1.1\r\n", Framing::Incomplete},
      // A field line ending in a bare line feed is skipped; only CRLF alone ends.
      {"bare LF is no blank line", "GET / HTTP/1.1\r\nA: b\n\n", Framing::Incomplete},
      {"blank CRLF after a bare LF line", "GET / HTTP/1.1\r\nA: b\n\r\n", Framing::Ready},
      {"continue awaited", head + "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n",
       Framing::Incomplete, true},
      {"continue with the body here", head + "Content-Length: 3\r\nExpect: 100-continue\r\n\r\nabc",
       Framing::Ready},
      {"continue without a body", head + "Expect: 100-continue\r\n\r\n", Framing::Ready},
      {"header block too large",
       "GET / HTTP/1.1\r\nA: " + std::string(RequestFraming::maxHeaderBytes, 'a'),
       Framing::TooLarge},
      {"request line too large", "GET /" + std::string(RequestFraming::maxHeaderBytes, 'a'),
       Framing::TooLarge},
  };
  for (const Case& c : cases) {
    FramingVerdict verdict = judge(c.bytes);
    EXPECT_EQ(verdict.framing, c.expected) << c.name;
    EXPECT_EQ(verdict.awaitsContinue, c.awaitsContinue) << c.name;
  }
}

// The framing remembers how far it looked: fed a byte at a time it must find
// the same end as when given everything at once, and not a byte earlier.
TEST(RequestFraming, ByteAtATimeFindsTheSameEnd) {
  // Each request holds something that looks like an end too early or hides the real one. The
  // second has a bare line feed just before its blank line. In the third, "\r\n\r\r\n" is a line
  // holding a lone CR, not a blank line. In the fourth, size "a" is ten bytes, and the chunk "1;e"
  // carries a single line feed as its data.
  const std::string requests[] = {
      "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n",
      "POST /m HTTP/1.1\r\nContent-Length: 4\r\nX: a\n\r\nbody",
      "PUT /m HTTP/1.1\r\nA: \r\n\r\r\nContent-Length: 2\r\n\r\nok",
      "POST /m HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\n1;e\r\n\n\r\n0\r\nT: x\r\n\r\n",
  };
  for (const std::string& whole : requests) {
    RequestFraming framing;
    // n stops one short of the full size, so every proper prefix must be Incomplete before the
    // whole request is Ready.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      ASSERT_EQ(framing.update(std::string_view(whole).substr(0, n)).framing, Framing::Incomplete)
          << whole << " at " << n;
    }
    EXPECT_EQ(framing.update(whole).framing, Framing::Ready) << whole;
    // The remembered progress lies beyond the three bytes of the next buffer, so it has to be
    // dropped before another request is judged.
    framing.reset();
    EXPECT_EQ(framing.update("GET").framing, Framing::Incomplete) << "after reset";
  }
}

TEST(FirstTlsRecord, ASessionStartsOnlyOnceAHelloRecordIsIn) {
  struct HelloCase {
    std::string name;
    std::string bytes;
    HelloFraming expected;
  };
  // A record header is a type byte (0x16 for a handshake), two version bytes and a big-endian
  // length, here 4, so "abcd" completes the record. The explicit size 5 is needed because the
  // literal contains a zero byte.
  const std::string header("\x16\x03\x01\x00\x04", 5);
  // NotTls comes as soon as a byte rules TLS out: two bytes are enough for the wrong version. A
  // header that is merely short stays Incomplete. The length 0xffff is 65535, more than a TLS
  // record may carry, so it is refused without waiting for the body.
  const HelloCase cases[] = {
      {"nothing yet", "", HelloFraming::Incomplete},
      {"header begun", header.substr(0, 3), HelloFraming::Incomplete},
      {"body partly in", header + "ab", HelloFraming::Incomplete},
      {"whole record", header + "abcd", HelloFraming::Whole},
      {"more than one record", header + "abcd" + header, HelloFraming::Whole},
      {"plain HTTP", "GET /metrics HTTP/1.1\r\n", HelloFraming::NotTls},
      {"not a handshake record", std::string("\x17\x03\x03\x00\x01x", 6), HelloFraming::NotTls},
      {"not version 3", std::string("\x16\x02", 2), HelloFraming::NotTls},
      {"empty record", std::string("\x16\x03\x01\x00\x00", 5), HelloFraming::NotTls},
      {"record longer than any", std::string("\x16\x03\x01\xff\xff", 5), HelloFraming::NotTls},
  };
  for (const HelloCase& c : cases) EXPECT_EQ(firstTlsRecord(c.bytes), c.expected) << c.name;
}

}  // namespace
}  // namespace tessellon::http
