/*
 * Judges the start of a connection by its TLS record header, namely type, major version and
 * length, and answers NotTls as soon as the bytes at hand rule a handshake out.
 */
#include "platform/tls/tls_hello.h"

#include <cstddef>

namespace tessellon::http {

HelloFraming firstTlsRecord(std::string_view bytes) {
  constexpr unsigned char handshakeRecord = 0x16;
  constexpr std::size_t headerSize = 5;
  constexpr std::size_t largestRecord = 16384 + 2048;
  if (bytes.empty()) return HelloFraming::Incomplete;
  if (static_cast<unsigned char>(bytes[0]) != handshakeRecord) return HelloFraming::NotTls;
  if (bytes.size() >= 2 && bytes[1] != 3) return HelloFraming::NotTls;
  if (bytes.size() < headerSize) return HelloFraming::Incomplete;
  // The length is big-endian: 0x02 0x00 is 512, so the record is whole at 517 bytes.
  const std::size_t length =
      static_cast<unsigned char>(bytes[3]) * 256u + static_cast<unsigned char>(bytes[4]);
  if (length == 0 || length > largestRecord) return HelloFraming::NotTls;
  return bytes.size() >= headerSize + length ? HelloFraming::Whole : HelloFraming::Incomplete;
}

}  // namespace tessellon::http
