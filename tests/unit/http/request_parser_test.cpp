/*
 * Feeds raw request bytes to RequestParser and checks where it stops: still in the head, in the
 * body, complete, or refused with a status. Tables of rows cover framing, grammar, limits and the
 * fields read; the last tests check how many bytes are taken and that progress does not depend on
 * how the input is cut up. They rest on one contract: feed returns the number of bytes it took,
 * the caller drops those and offers the rest again with whatever arrives later, and reset readies
 * the same parser for another request.
 */
#include "platform/http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace tessellon::http {
namespace {

struct Case {
  std::string name;
  std::string bytes;
  ParseState expected;
  // Stays 0 in rows that are not refused. The loops compare it for every row, so a request that is
  // accepted or merely unfinished must report 0 too.
  int refusal = 0;
};

// Feeds everything at once, as a connection would after one read.
RequestParser parsed(const std::string& bytes, std::size_t* consumed = nullptr) {
  RequestParser parser;
  // The count can be smaller than the input: bytes of an unfinished head, or of a request that
  // follows this one, are not taken.
  std::size_t taken = parser.feed(bytes);
  if (consumed) *consumed = taken;
  return parser;
}

// Ambiguous framing is refused rather than resolved, because two readers that pick different ends
// for a body also disagree on where the next request starts. With lengths 2 and 9 and the body
// "ab", the first length says the request is complete and the second says seven bytes are still to
// come. Two equal lengths leave no such doubt and are accepted.
TEST(RequestParser, FramesStrictlyAndRefusesWhatAProxyCouldReadOtherwise) {
  // Ends without the empty line, so a row can add fields and must close the head itself.
  const std::string post = "POST /metrics HTTP/1.1\r\nHost: x\r\n";
  // Closes the head with its empty line, so in a row it has to come after all other fields, and
  // what follows it is body.
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  // The status tells kinds of refusal apart: 400 for malformed or ambiguous bytes, 501 for a
  // method or transfer coding that is not supported, 505 for a version that is well formed but not
  // supported, 431 for a head past its size. So "HTTP/2.0" gives 505, while "HTTP/1.10" gives 400
  // because its minor version has two digits. The request-line rows stop before the head is over,
  // and the two oversized rows never end their last line, so these refusals must not wait for more
  // input.
  const Case cases[] = {
      {"nothing yet", "", ParseState::Head},
      {"request line unfinished", "GET /metr", ParseState::Head},
      {"headers unfinished", "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: te", ParseState::Head},
      {"no header", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", ParseState::Complete},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", ParseState::Complete},
      {"empty lines before the request", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
       ParseState::Complete},
      {"sized body partly here", post + "Content-Length: 5\r\n\r\nab", ParseState::Body},
      {"sized body whole", post + "Content-Length: 5\r\n\r\nabcde", ParseState::Complete},
      {"a GET's body is read as a body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
       ParseState::Body},
      {"length named in any case", post + "content-LENGTH:   3 \r\n\r\nab", ParseState::Body},
      {"the same length twice", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab",
       ParseState::Complete},
      {"bodiless POST", post + "\r\n", ParseState::Complete},
      {"whole chunked body", post + chunked + "5\r\nabcde\r\n0\r\n\r\n", ParseState::Complete},
      {"chunk extension and trailer", post + chunked + "3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n",
       ParseState::Complete},
      {"chunked in any case", post + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
       ParseState::Complete},
      {"chunk data partly in", post + chunked + "5\r\nab", ParseState::Body},
      {"trailer not yet ended", post + chunked + "0\r\nT: 1\r\n", ParseState::Body},
      {"a value past ASCII", "GET / HTTP/1.1\r\nHost: x\r\nX: caf\xc3\xa9\r\n\r\n",
       ParseState::Complete},
      // Framing a proxy could read otherwise.
      {"two differing lengths", post + "Content-Length: 2\r\nContent-Length: 9\r\n\r\nab",
       ParseState::Refused, 400},
      {"a signed length", post + "Content-Length: +4\r\n\r\nbody", ParseState::Refused, 400},
      {"a negative length", post + "Content-Length: -1\r\n\r\n", ParseState::Refused, 400},
      {"a percent-encoded length", post + "Content-Length: %31%30\r\n\r\n", ParseState::Refused,
       400},
      {"an empty length", post + "Content-Length:\r\n\r\n", ParseState::Refused, 400},
      {"a list of lengths", post + "Content-Length: 2, 2\r\n\r\nab", ParseState::Refused, 400},
      {"a length beside chunked", post + "Content-Length: 9\r\n" + chunked + "0\r\n\r\n",
       ParseState::Refused, 400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n", ParseState::Refused,
       400},
      {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\n" + chunked, ParseState::Refused, 400},
      {"blank before the colon", post + "Transfer-Encoding : chunked\r\n\r\n", ParseState::Refused,
       400},
      {"a folded line", post + "Transfer-Encoding:\r\n chunked\r\n\r\n", ParseState::Refused, 400},
      {"bare CR in a field", "GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", ParseState::Refused,
       400},
      {"bare LF ends a line", "GET / HTTP/1.1\r\nHost: x\r\nA: b\n\r\n", ParseState::Refused, 400},
      {"a bad header name", "GET / HTTP/1.1\r\nHost: x\r\nX(y): 1\r\n\r\n", ParseState::Refused,
       400},
      {"no colon", "GET / HTTP/1.1\r\nHost: x\r\nnonsense\r\n\r\n", ParseState::Refused, 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n", 34),
       ParseState::Refused, 400},
      {"an unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n", ParseState::Refused, 501},
      {"an unknown coding after chunked", post + "Transfer-Encoding: chunked, identity\r\n\r\n",
       ParseState::Refused, 501},
      {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       ParseState::Refused, 501},
      {"chunk data not followed by CRLF", post + chunked + "2\r\nabX\r\n", ParseState::Refused,
       400},
      {"chunk size not hex", post + chunked + "zz\r\n", ParseState::Refused, 400},
      {"chunk size out of range", post + chunked + "ffffffffffffffffff\r\n", ParseState::Refused,
       400},
      {"chunk size line with bare LF", post + chunked + "5\nabcde\r\n", ParseState::Refused, 400},
      {"a bad trailer", post + chunked + "0\r\nno colon\r\n\r\n", ParseState::Refused, 400},
      // Request lines refused as soon as they are in, before any field.
      {"a method that is no token", "BR(EW /pot HTTP/1.1\r\n", ParseState::Refused, 400},
      {"an unknown method", "PROPFIND /pot HTTP/1.1\r\n", ParseState::Refused, 501},
      {"an unsupported version", "GET / HTTP/2.0\r\n", ParseState::Refused, 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n", ParseState::Refused, 505},
      {"a version of two digits", "GET / HTTP/1.10\r\n", ParseState::Refused, 400},
      {"a version in lower case", "GET / http/1.1\r\n", ParseState::Refused, 400},
      {"version with a suffix", "GET / HTTP/1.1x\r\n", ParseState::Refused, 400},
      {"a fourth part", "GET / HTTP/1.1 extra\r\n", ParseState::Refused, 400},
      {"doubled spaces", "GET  / HTTP/1.1\r\nHost: x\r\n", ParseState::Refused, 400},
      {"tab as separator", "GET\t/ HTTP/1.1\r\nHost: x\r\n", ParseState::Refused, 400},
      {"a fragment in the target", "GET /x#?a?b HTTP/1.1\r\nHost: x\r\n", ParseState::Refused, 400},
      {"a control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n", ParseState::Refused,
       400},
      {"request line ended by bare LF", "GET / HTTP/1.1\n", ParseState::Refused, 400},
      {"CR in the version", "GET / HTTP/1.1\r\r\n", ParseState::Refused, 400},
      {"header block too large",
       "GET / HTTP/1.1\r\nHost: x\r\nA: " + std::string(RequestParser::maxHeaderBytes, 'a'),
       ParseState::Refused, 431},
      {"request line too large", "GET /" + std::string(RequestParser::maxHeaderBytes, 'a'),
       ParseState::Refused, 431},
  };
  for (const Case& c : cases) {
    // A fresh parser for each row, so that no state carries over from a refused one.
    RequestParser parser = parsed(c.bytes);
    EXPECT_EQ(parser.state(), c.expected) << c.name;
    EXPECT_EQ(parser.refusal(), c.refusal) << c.name;
    if (c.expected == ParseState::Refused) {
      // After a refusal the end of the request is unknown, so nothing that follows on the
      // connection could be framed and it must not be kept alive.
      EXPECT_FALSE(parser.keepAlive()) << c.name;
    }
  }
}

// What RFC 9112 asks of a request beyond its framing: one valid Host on
// HTTP/1.1, the absolute form of a target, the chunk extension grammar.
TEST(RequestParser, FollowsTheGrammarOfHostTargetsAndChunkExtensions) {
  // A whole head, unlike the prefix in the framing test: the rows that use it append only chunks.
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Host may be empty but not absent on HTTP/1.1, and a second one is refused even when it repeats
  // the value or the version is 1.0, unlike a repeated equal Content-Length. An absolute target
  // does not stand in for the field. In a chunk size line blanks are accepted around ";" and "=",
  // but not before the line end: "3 ;a=b" passes, "3 " and "3;a=b " do not. Bytes past ASCII are
  // accepted only inside a quoted value, where an escaped quote does not end it.
  const Case cases[] = {
      {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", ParseState::Refused, 400},
      {"no Host on HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", ParseState::Complete},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", ParseState::Refused, 400},
      {"two Host lines on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n",
       ParseState::Refused, 400},
      {"a Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", ParseState::Refused, 400},
      {"a Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", ParseState::Refused, 400},
      {"a Host with user information", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", ParseState::Refused,
       400},
      {"a Host port that is no number", "GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", ParseState::Refused,
       400},
      {"an open IP literal", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", ParseState::Refused, 400},
      {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ParseState::Complete},
      {"a Host with a port", "GET / HTTP/1.1\r\nHost: exporter.example:9297\r\n\r\n",
       ParseState::Complete},
      {"an IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1]:9297\r\n\r\n", ParseState::Complete},
      {"a Host in any case", "GET / HTTP/1.1\r\nhOST: 10.0.0.1\r\n\r\n", ParseState::Complete},
      {"absolute form without a host", "GET http:///metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       ParseState::Refused, 400},
      {"absolute form with user information",
       "GET http://u:p@x/metrics HTTP/1.1\r\nHost: x\r\n\r\n", ParseState::Refused, 400},
      {"absolute form still needs a Host", "GET http://x/metrics HTTP/1.1\r\n\r\n",
       ParseState::Refused, 400},
      {"chunk size, blank and nothing", chunked + "3 \r\nabc\r\n0\r\n\r\n", ParseState::Refused,
       400},
      {"chunk extension without a name", chunked + "3;\r\nabc\r\n0\r\n\r\n", ParseState::Refused,
       400},
      {"chunk extension with blanks inside", chunked + "3;a b c\r\nabc\r\n0\r\n\r\n",
       ParseState::Refused, 400},
      {"chunk extension past ASCII", chunked + "3;\xff\r\nabc\r\n0\r\n\r\n", ParseState::Refused,
       400},
      {"chunk extension with an empty value", chunked + "3;a=\r\nabc\r\n0\r\n\r\n",
       ParseState::Refused, 400},
      {"chunk extension with an open quote", chunked + "3;a=\"b\r\nabc\r\n0\r\n\r\n",
       ParseState::Refused, 400},
      {"chunk extension, blank after it", chunked + "3;a=b \r\nabc\r\n0\r\n\r\n",
       ParseState::Refused, 400},
      {"chunk extension after blanks", chunked + "3 ;a=b\r\nabc\r\n0\r\n\r\n",
       ParseState::Complete},
      {"chunk extensions with blanks around", chunked + "3 ; a = b ;c\r\nabc\r\n0\r\n\r\n",
       ParseState::Complete},
      {"chunk extension quoted", chunked + "3;a=\"b \\\" \xff;\"\r\nabc\r\n0;z\r\n\r\n",
       ParseState::Complete},
  };
  for (const Case& c : cases) {
    RequestParser parser = parsed(c.bytes);
    EXPECT_EQ(parser.state(), c.expected) << c.name;
    EXPECT_EQ(parser.refusal(), c.refusal) << c.name;
  }
}

// A proxy's absolute-form target names the same path an origin-form one does.
TEST(RequestParser, ReadsAnAbsoluteFormTargetAsItsPath) {
  struct Target {
    std::string target, path, query;
  };
  // The scheme is matched in any case and the authority is dropped. What follows is read like an
  // origin-form target: the path is decoded, so "m%65trics" becomes "metrics", and the query is
  // kept raw. Without a path the result is "/", even when "?" follows the port directly.
  const Target cases[] = {
      {"http://x/metrics", "/metrics", ""},
      {"HTTPS://exporter:9297/m%65trics?a=1", "/metrics", "a=1"},
      {"http://x", "/", ""},
      {"http://[::1]:9297?q", "/", "q"},
      // Not the absolute form of an http URI: kept as the path it reads.
      {"x:/metrics", "x:/metrics", ""},
  };
  for (const Target& c : cases) {
    // Host is "y" while the targets name other hosts, so this also shows that the two need not
    // agree for the request to be accepted.
    RequestParser parser = parsed("GET " + c.target + " HTTP/1.1\r\nHost: y\r\n\r\n");
    // Stops the test here on a mismatch, since the path and query are only worth comparing once
    // the request is complete.
    ASSERT_EQ(parser.state(), ParseState::Complete) << c.target;
    EXPECT_EQ(parser.request().path, c.path) << c.target;
    EXPECT_EQ(parser.request().query, c.query) << c.target;
  }
}

// One request costs a bounded amount, whatever its shape: fields beyond the
// count are refused as they come, a body beyond the size before it comes.
TEST(RequestParser, RefusesTooManyFieldsAndTooLargeABody) {
  // Small enough for a row to reach each limit exactly and then pass it by one.
  const RequestLimits limits{.maxHeaderFields = 3, .maxBodyBytes = 10};
  // Host already counts as one of the three fields, which leaves room for two more.
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // The body limit applies to the announced size, before the data: after a chunk of 5, the size
  // line "6" makes 11 and is refused with none of its bytes in, while 5 and 5 make 10 and pass. A
  // decimal length too large for any integer gives 413 here, not 400, but two lengths that differ
  // give 400 although both are past the limit. The field ":" would be malformed by itself, yet as
  // the fourth it gives 431, so the count is checked first.
  const Case cases[] = {
      {"fields at the limit", post + "A: 1\r\nB: 2\r\n\r\n", ParseState::Complete},
      {"a field too many, the head unfinished", post + "A: 1\r\nB: 2\r\n:\r\n", ParseState::Refused,
       431},
      {"empty lines are no fields", "\r\n\r\n" + post + "A: 1\r\nB: 2\r\n\r\n",
       ParseState::Complete},
      {"a length at the limit", post + "Content-Length: 10\r\n\r\n", ParseState::Body},
      {"a length past it", post + "Content-Length: 11\r\n\r\n", ParseState::Refused, 413},
      {"a length past any number", post + "Content-Length: 1000000000000000000000000\r\n\r\n",
       ParseState::Refused, 413},
      {"differing lengths still 400", post + "Content-Length: 11\r\nContent-Length: 12\r\n\r\n",
       ParseState::Refused, 400},
      {"chunks up to the limit", chunked + "5\r\nabcde\r\n5\r\nabcde\r\n0\r\n\r\n",
       ParseState::Complete},
      {"chunks past it", chunked + "5\r\nabcde\r\n6\r\n", ParseState::Refused, 413},
      {"one huge chunk", chunked + "fffffffffffffff\r\n", ParseState::Refused, 413},
  };
  for (const Case& c : cases) {
    RequestParser parser(limits);
    parser.feed(c.bytes);
    EXPECT_EQ(parser.state(), c.expected) << c.name;
    EXPECT_EQ(parser.refusal(), c.refusal) << c.name;
    // The limits must outlive a reset, because a connection reuses its parser. If reset fell back
    // to the defaults, the length 11 would be accepted the second time and the refusal would be 0.
    parser.reset();
    parser.feed(c.bytes);
    EXPECT_EQ(parser.refusal(), c.refusal) << c.name << ", after a reset";
  }
  // The refusal of a head of many fields comes at the first field too many,
  // long before the head's byte limit.
  RequestParser parser(limits);
  // Host and two ":" lines make three fields, so the third ":" line is already one too many. The
  // empty line that would end the head never comes, so a parser that counts only at the end of the
  // head would not refuse for the count.
  std::string head = post;
  for (int i = 0; i < 10000; ++i) head += ":\r\n";
  // Nothing of the refused head is reported as consumed.
  EXPECT_EQ(parser.feed(head), 0u);
  EXPECT_EQ(parser.refusal(), 431);
  // By default a real client's head and a large body are well within.
  RequestParser lenient;
  // The length is 16 MiB. Reaching the body state shows that the head was accepted, so no body has
  // to be sent.
  lenient.feed(post + "Content-Length: 16777216\r\n\r\n");
  EXPECT_EQ(lenient.state(), ParseState::Body);
}

TEST(RequestParser, ReadsTheRequestAndWhetherTheConnectionGoesOn) {
  struct Fields {
    std::string bytes;
    std::string method, path, query, accept;
    bool keepAlive;
  };
  // The path is decoded but the query is not, and an escape that is not hexadecimal, as in "/%zz",
  // stays as it was sent. Blanks around a field value are dropped. Connection is read as a list in
  // any case, so "keep-alive, Close" ends the connection. HTTP/1.0 closes by default, and that row
  // stays open only because it asks to.
  const Fields cases[] = {
      {"GET /m%65trics?a=%20&b HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\nX: 1\r\n\r\n", "GET",
       "/metrics", "a=%20&b", "text/plain", true},
      {"HEAD /%zz HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Close\r\n\r\n", "HEAD", "/%zz", "",
       "", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/", "", "", false},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\naccept:  a/b  \r\n\r\n", "OPTIONS", "*", "", "a/b", true},
  };
  for (const Fields& c : cases) {
    RequestParser parser = parsed(c.bytes);
    ASSERT_EQ(parser.state(), ParseState::Complete) << c.bytes;
    EXPECT_EQ(parser.request().method, c.method) << c.bytes;
    EXPECT_EQ(parser.request().path, c.path) << c.bytes;
    EXPECT_EQ(parser.request().query, c.query) << c.bytes;
    EXPECT_EQ(parser.request().accept, c.accept) << c.bytes;
    EXPECT_EQ(parser.keepAlive(), c.keepAlive) << c.bytes;
  }
  // Names as the client spelt them, in the order sent; values not decoded.
  RequestParser parser = parsed("GET / HTTP/1.1\r\nb-Field: %41\r\nA: 2\r\nhost: x\r\n\r\n");
  ASSERT_EQ(parser.state(), ParseState::Complete);
  // Compared as an ordered list, so a container that sorts names or folds their case would fail
  // here.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"b-Field", "%41"}, {"A", "2"}, {"host", "x"}};
  EXPECT_EQ(parser.request().headers, expected);
}

// A pipelined request is left for the next parse, a body never read as one.
TEST(RequestParser, ConsumesExactlyOneRequest) {
  // Its length is 20 for the request line, 9 for Host and 2 for the empty line, 31 in all. Hence
  // the Content-Length of 31 and the chunk size 1f below; both must change if this text does.
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  // The last two carry a complete request as their body, so a parser that lost count of the body
  // would find a plausible request at the wrong place.
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 31\r\n\r\n" + next,
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1f\r\n" + next +
          "\r\n0\r\n\r\n",
  };
  for (const std::string& first : requests) {
    std::size_t consumed = 0;
    RequestParser parser = parsed(first + next, &consumed);
    EXPECT_EQ(parser.state(), ParseState::Complete) << first;
    // One byte fewer would leave the end of this request to be read as the start of the next, and
    // one more would cut into the next one.
    EXPECT_EQ(consumed, first.size()) << first;
  }
}

TEST(RequestParser, ContinueIsAwaitedOnlyForABodyStillToCome) {
  // Left open, so each call below adds its own framing and the empty line.
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n";
  EXPECT_TRUE(parsed(head + "Content-Length: 3\r\n\r\n").awaitsContinue());
  EXPECT_TRUE(parsed(head + "Transfer-Encoding: chunked\r\n\r\n").awaitsContinue());
  // With the body already in, an interim 100 response would be pointless, and without a body there
  // is nothing to wait for. HTTP/1.0 has no interim responses, so Expect is disregarded there even
  // though a body is due.
  EXPECT_FALSE(parsed(head + "Content-Length: 3\r\n\r\nabc").awaitsContinue());
  EXPECT_FALSE(parsed(head + "\r\n").awaitsContinue());
  EXPECT_FALSE(parsed("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n")
                   .awaitsContinue());
}

// Fed a byte at a time, as a slow client sends, it finds the same end as when
// given everything at once, and not a byte earlier; bytes it consumed are
// gone from what it is fed next, as from a connection's buffer.
TEST(RequestParser, ByteAtATimeFindsTheSameEnd) {
  // The second begins with an empty line that has to be skipped. In the third, "a" is a size of
  // ten, and the one-byte chunk holds a bare LF, which must be taken as data and not as a line
  // end.
  const std::string requests[] = {
      "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n",
      "\r\nPOST /m HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nX: a\r\n\r\nbody",
      "POST /m HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\n1;e\r\n\n\r\n0\r\nT: x\r\n\r\n",
  };
  for (const std::string& whole : requests) {
    RequestParser parser;
    std::string buffered;
    for (std::size_t n = 0; n < whole.size(); ++n) {
      // Checked before byte n is added, so a parser that finished after fewer bytes than the whole
      // fails at the next turn. The state after the last byte is checked below the loop.
      ASSERT_NE(parser.state(), ParseState::Complete) << whole << " at " << n;
      ASSERT_NE(parser.state(), ParseState::Refused) << whole << " at " << n;
      buffered += whole[n];
      // Bytes not taken stay at the front and are offered again together with the next one, so
      // feed must accept input it has already seen.
      buffered.erase(0, parser.feed(buffered));
    }
    EXPECT_EQ(parser.state(), ParseState::Complete) << whole;
    EXPECT_EQ(buffered, "") << whole;
    // A completed parser is used again here: after reset, an unfinished request line takes nothing
    // and leaves it waiting in the head.
    parser.reset();
    EXPECT_EQ(parser.feed("GET"), 0u);
    EXPECT_EQ(parser.state(), ParseState::Head) << "after reset";
  }
}

}  // namespace
}  // namespace tessellon::http
