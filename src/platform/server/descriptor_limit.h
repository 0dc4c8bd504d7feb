#pragma once

// Every connection, idle ones included, holds a descriptor: the soft limit
// (often 1024) is raised to the hard one so that thousands of them fit.

namespace tessellon::http {

void raiseDescriptorLimit();

}  // namespace tessellon::http
