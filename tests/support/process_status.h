#pragma once

// Figures of a running process read from /proc: its thread count, resident
// memory and open descriptors, for the connection flood's test and benchmark.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tessellon::testing {

// A numeric field of /proc/PID/status ("Threads", "VmRSS" in kB).
inline std::optional<long> statusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

inline long threadCount(pid_t pid) {
  return statusField(pid, "Threads").value_or(-1);
}

inline long residentKb(pid_t pid) {
  return statusField(pid, "VmRSS").value_or(-1);
}

inline long openDescriptors(pid_t pid) {
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

}  // namespace tessellon::testing
