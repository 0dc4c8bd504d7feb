#pragma once

// The encoders behind encode().

#include <string>

#include "platform/metrics/family.h"

namespace tessellon::metrics::detail {

void encodeText(const Family& family, std::string& out);
void encodeProtoDelimited(const Family& family, std::string& out);
void encodeProtoText(const Family& family, bool multiline, std::string& out);

}  // namespace tessellon::metrics::detail
