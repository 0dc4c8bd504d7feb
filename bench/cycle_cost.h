#pragma once

// Wall time and process CPU of one piece of work, medians over runs, and the
// CPU time and resident memory of this or another process: what the scrape
// benchmarks report; and a way to run the collector quietly in-process.

#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tessellon::bench {

struct Cost {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds of the measured process, all threads

  Cost& operator+=(const Cost& o) {
    wall += o.wall;
    cpu += o.cpu;
    return *this;
  }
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

// User and system time of another process, all its threads, ended ones
// included; negative when it cannot be read. Its CPU clock counts in
// nanoseconds, /proc in clock ticks (10 ms), which is the fallback.
inline double processCpu(pid_t pid) {
  clockid_t clock;
  if (timespec ts{}; clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  // The fields after the command name, which is in parentheses and may hold
  // blanks; utime and stime are fields 14 and 15 of the whole line.
  std::istringstream rest(text.substr(paren + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 13) return -1;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A kB line of /proc/<pid>/status (VmRSS, RssAnon, RssFile, ...); -1 when absent.
inline long statusKiB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

// Resident memory now.
inline long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs f with this process's standard error sent to /dev/null, so the
// collector's log lines cost a write as in the binary without filling the
// terminal.
template <class F>
auto withStderrDiscarded(F&& f) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
  auto result = f();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return result;
}

}  // namespace tessellon::bench
