#include "platform/metrics/gzip.h"

#include <libdeflate.h>

#include <memory>

namespace tessellon::metrics {
namespace {

// libdeflate's fastest level: on a large exposition body it compresses about
// five times faster than zlib's default level, the output some 15% larger.
constexpr int kLevel = 1;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

}  // namespace

std::string gzip(std::string_view data) {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kLevel));
  if (!compressor) return {};
  const std::size_t bound = libdeflate_gzip_compress_bound(compressor.get(), data.size());
  // Left uninitialised: of a buffer as large as the data only the few pages
  // the compressed bytes fill are ever touched.
  std::unique_ptr<char[]> out(new char[bound]);
  const std::size_t size =
      libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out.get(), bound);
  if (size == 0) return {};
  return std::string(out.get(), size);
}

}  // namespace tessellon::metrics
