#pragma once

#include <string>
#include <string_view>

namespace tessellon::metrics {

// The data compressed as one gzip member, which any gzip reader decodes. Never
// empty on success (even empty data has a header and trailer); empty only when
// compression failed (out of memory).
std::string gzip(std::string_view data);

}  // namespace tessellon::metrics
