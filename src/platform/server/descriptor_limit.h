#pragma once

// Every connection, idle ones included, holds a descriptor: the soft limit
// (often 1024) is raised so that the connections the memory ceiling allows
// fit, and no further, so the ceiling and not the hard limit (under systemd
// about 524,000) bounds what clients can make the exporter hold.

#include <cstddef>

namespace tessellon::http {

// What a connection is counted as at least, whatever it holds: its own
// state, the loop's notes and the kernel's socket behind it.
inline constexpr std::size_t connectionFloor = 8 * 1024;
// Descriptors kept out of the clients' reach: the exporter's own database
// connections, the files it reads and its own sockets.
inline constexpr std::size_t descriptorReserve = 32;

// The connections a ceiling of `connectionMemory` bytes leaves room for;
// zero: no ceiling, no bound.
std::size_t connectionsFor(std::size_t connectionMemory);

// Raises the soft limit to `needed` descriptors (the hard limit at most);
// never lowers it.
void raiseDescriptorLimit(std::size_t needed);
// Raises the soft limit to the hard one: for clients that open many
// connections themselves.
void raiseDescriptorLimit();

}  // namespace tessellon::http
