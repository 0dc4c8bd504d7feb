/*
 * Starts a program with posix_spawn, its standard streams bound to files in a temporary directory,
 * and polls until it exits or its time runs out. The files are read back after the exit, so a
 * program killed for running too long reports no output. A failed step fills `error` and returns
 * early, which leaves exitCode at -1.
 */
#include "support/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace tessellon::testing {

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::seconds patience) {
  CommandResult result;
  // Files rather than pipes: nothing to pump, nothing that can fill up.
  TempDir dir("tessellon-command");
  const std::string in = dir.file("in"), out = dir.file("out"), err = dir.file("err");
  if (dir.path().empty() || !writeFile(in, input)) {
    result.error = "cannot make the command's files";
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so strerror gets `spawned` and not errno. It does
  // not search PATH.
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.error = argv[0] + ": " + std::strerror(spawned);
    return result;
  }

  const auto until = std::chrono::steady_clock::now() + patience;
  int status = 0;
  pid_t done;
  // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it is reaped.
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    result.error = argv[0] + " did not end in time";
    return result;
  }
  // Exit code 3 stays 3; an end by SIGTERM (15) gives 143.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readFile(out).value_or("");
  result.err = readFile(err).value_or("");
  return result;
}

}  // namespace tessellon::testing
