#pragma once

// Judges the first record a TLS client sends, a handshake record holding its
// hello, so that a session is made only for a client that has sent one.

#include <string_view>

namespace tessellon::http {

enum class HelloFraming {
  Incomplete,  // more bytes are needed
  Whole,       // the first record is in: the TLS session can start
  NotTls,      // no TLS client would send this (plain HTTP, for one)
};

HelloFraming firstTlsRecord(std::string_view bytes);

}  // namespace tessellon::http
