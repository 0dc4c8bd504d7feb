/*
 * Checks how firstTlsRecord sorts a string of leading bytes: more are needed, a whole record is
 * there, or this is not TLS.
 */
#include "platform/tls/tls_hello.h"

#include <gtest/gtest.h>

#include <string>

namespace tessellon::http {
namespace {

TEST(FirstTlsRecord, ASessionStartsOnlyOnceAHelloRecordIsIn) {
  struct HelloCase {
    std::string name;
    std::string bytes;
    HelloFraming expected;
  };
  // Type 0x16, version 3.1 and a body length of 4, so the record is whole at 9 bytes; with "ab"
  // there are only 7. The explicit 5 is needed because the zero byte would otherwise end the
  // string early.
  const std::string header("\x16\x03\x01\x00\x04", 5);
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
