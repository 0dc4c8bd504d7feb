#pragma once

// Wall time and process CPU of one piece of work, medians over runs, and the
// resident memory of this process: what the scrape benchmarks report.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

namespace tessellon::bench {

struct Cost {
  double wall;  // seconds
  double cpu;   // seconds of this process, all threads
};

inline double processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class F>
Cost measure(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = processCpu();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          processCpu() - cpu0};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Resident memory now.
inline long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace tessellon::bench
