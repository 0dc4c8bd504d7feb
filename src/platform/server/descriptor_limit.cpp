/*
 * Turns a memory ceiling into a connection count and lifts the process's soft descriptor limit.
 */
#include "platform/server/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace tessellon::http {

std::size_t connectionsFor(std::size_t connectionMemory) {
  if (connectionMemory == 0) return std::numeric_limits<std::size_t>::max();
  // A ceiling below the floor still admits one client; 1 MiB gives 128.
  return std::max<std::size_t>(connectionMemory / connectionFloor, 1);
}

void raiseDescriptorLimit(std::size_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  // Compared before the cast, so a huge request ends at the hard limit.
  const rlim_t wanted = needed >= limit.rlim_max ? limit.rlim_max : static_cast<rlim_t>(needed);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void raiseDescriptorLimit() {
  raiseDescriptorLimit(std::numeric_limits<std::size_t>::max());
}

}  // namespace tessellon::http
