#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessellon::collector {

// Segment codes of gp_segment_configuration and the numbers reported for
// them. Built once at start-up, read-only afterwards. A handful of codes each,
// looked up three times a row: a plain table, read front to back.
using CodeMap = std::vector<std::pair<std::string, double>>;
extern const CodeMap sgStatus;  // u 1, d 0
extern const CodeMap sgRole;    // p 1, m 2
extern const CodeMap sgMode;    // s 1, r 2, c 3, n 4

// Each lower-cases the code and looks it up; an unknown code gives the map's
// default: status 0 (down), role 2 (mirror), mode 4 (not syncing).
double getStatus(std::string_view code);
double getRole(std::string_view code);
double getMode(std::string_view code);

}  // namespace tessellon::collector
