#pragma once

// The real exporter binary answering GET /metrics on a free loopback port, as
// the scrape benchmarks measure it: its wall time seen from the client, its
// CPU time read from /proc, its resident memory.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cycle_cost.h"
#include "support/exporter_process.h"

namespace tessellon::bench {

[[noreturn]] inline void giveUp(const std::string& message) {
  std::fprintf(stdout, "benchmark: %s\n", message.c_str());
  std::fflush(stdout);
  std::exit(1);
}

// $TESSELLON_BINARY, else the tessellon beside the build directory's bench/.
inline std::string defaultBinary(const char* argv0) {
  if (const char* b = std::getenv("TESSELLON_BINARY"); b != nullptr && *b != '\0') return b;
  namespace fs = std::filesystem;
  return (fs::absolute(argv0).parent_path().parent_path() / "tessellon").string();
}

class ServedBinary {
 public:
  // Its log is thrown away (still written: logging is part of a cycle).
  ServedBinary(const std::string& binary, const std::string& conninfo)
      : process_(options(binary, conninfo)) {
    if (!process_.waitUntilListening()) {
      giveUp("the binary did not start listening: " + binary + " " + process_.startError());
    }
  }

  // One request over a kept-alive connection: one collection cycle. The
  // client undoes a gzip encoding; the reply's headers still show it.
  testing::HttpReply scrape(const std::vector<std::string>& headers = {}) {
    auto res = process_.get("/metrics", headers);
    if (!res || res->status != 200) giveUp("GET /metrics failed");
    return std::move(*res);
  }

  Cost measure(int cycles, const std::vector<std::string>& headers = {}) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = processCpu(process_.pid());
    for (int i = 0; i < cycles; ++i) scrape(headers);
    const double cpu1 = processCpu(process_.pid());
    if (cpu0 < 0 || cpu1 < 0) giveUp("cannot read the binary's CPU time");
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(),
            cpu1 - cpu0};
  }

  // A kB line of its /proc status: VmRSS, VmHWM (the peak), RssAnon, RssFile.
  long statusKiB(std::string_view key) const { return bench::statusKiB(process_.pid(), key); }

 private:
  static testing::ExporterOptions options(const std::string& binary, const std::string& conninfo) {
    auto o = testing::withDataSource(conninfo);
    o.binary = binary;
    o.captureOutput = false;
    return o;
  }

  testing::ExporterProcess process_;
};

}  // namespace tessellon::bench
