#pragma once

// Asking for a cache line ahead of reading it, for the passes that jump
// around a family's storage (sorting it, encoding it in sorted order).

namespace tessellon::metrics::detail {

// Asks for the cache line at p to be fetched. On x86 an asm statement,
// because GCC 12 drops __builtin_prefetch in Family's members.
inline void prefetch(const void* p) {
  if (p == nullptr) return;
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace tessellon::metrics::detail
