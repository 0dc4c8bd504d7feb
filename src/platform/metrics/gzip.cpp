#include "platform/metrics/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace tessellon::metrics {

std::string gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16: the gzip wrapper rather than zlib's own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  // zlib counts in 32 bits: hand over at most 1 GiB at a time.
  constexpr std::size_t step = std::size_t{1} << 30;
  std::size_t inLeft = data.size();
  std::size_t outLeft = out.size();
  int rc;
  while (true) {
    std::size_t in = std::min(inLeft, step), room = std::min(outLeft, step);
    z.avail_in = static_cast<uInt>(in);
    z.avail_out = static_cast<uInt>(room);
    rc = deflate(&z, in == inLeft ? Z_FINISH : Z_NO_FLUSH);
    std::size_t consumed = in - z.avail_in, produced = room - z.avail_out;
    inLeft -= consumed;
    outLeft -= produced;
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
    if (consumed == 0 && produced == 0) break;  // stuck: out of room
  }
  out.resize(rc == Z_STREAM_END ? out.size() - outLeft : 0);
  deflateEnd(&z);
  return out;
}

}  // namespace tessellon::metrics
