#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace tessellon::metrics {

// The body of the answer when gathering failed and nothing was gathered:
// "An error has occurred while serving metrics:\n\n" and the error text (for
// several errors "N error(s) occurred:" and "\n* " before each), then "\n".
std::string gatherErrorText(const std::vector<Error>& errors);

}  // namespace tessellon::metrics
