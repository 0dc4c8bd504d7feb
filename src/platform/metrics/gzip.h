#pragma once

#include <string>
#include <string_view>

namespace tessellon::metrics {

// The data compressed in the gzip format. Never empty on success (even empty
// data has a header and trailer); empty only when zlib failed (out of memory).
std::string gzip(std::string_view data);

}  // namespace tessellon::metrics
