#pragma once

#include <string>
#include <string_view>

namespace tessellon::metrics {

// The data compressed in the gzip format.
std::string gzip(std::string_view data);

}  // namespace tessellon::metrics
