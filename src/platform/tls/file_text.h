#pragma once

// The whole content of a small file (a configuration file, a certificate),
// read at once so that what is checked is what is used.

#include <string>

#include "platform/error.h"

namespace tessellon::http {

// The error reads "open PATH: REASON" or "read PATH: REASON".
Result<std::string> readFileText(const std::string& path);

}  // namespace tessellon::http
