#pragma once

// Runs a short-lived tool (promtool, openssl) to its end with a given
// standard input and both output streams kept, for the tests that check the
// binary's output with the tools operators use.

#include <chrono>
#include <string>
#include <vector>

namespace tessellon::testing {

struct CommandResult {
  // The exit code, 128 + the signal that ended it, or -1 when it could not
  // be started or did not end within the patience (then `error` says which).
  int exitCode = -1;
  std::string out;
  std::string err;
  std::string error;
};

// argv[0] is the program's path. The program is killed when it runs past
// the patience.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = "",
                         std::chrono::seconds patience = std::chrono::seconds(60));

}  // namespace tessellon::testing
