/*
 * Holds the process-wide logger state and sends each entry either to an observer or to the
 * configured descriptor and, if set, the system log. The level check needs no lock; everything
 * after it works on shared state under one mutex, which also keeps lines from different threads
 * apart.
 */
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/log/format.h"
#include "platform/log/log.h"
#include "platform/log/output.h"

namespace tessellon::log {
namespace {

enum class Form { Undecided, Text, Terminal, Json };

struct State {
  std::mutex mu;
  Output output;
  Form form = Form::Undecided;
  Observer observer;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

std::atomic<int> threshold{static_cast<int>(Level::Info)};

State& state() {
  static State* instance = new State;  // never destroyed: threads may log during exit
  return *instance;
}

}  // namespace

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      // A signal before any byte was written just means trying again; a partial write continues
      // with the remainder.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool enabled(Level level) {
  // Levels count upwards from the most severe, so with the threshold at Info (4), Warn (3) passes
  // and Debug (5) does not.
  return static_cast<int>(level) <= threshold.load(std::memory_order_relaxed);
}

void setLevel(Level level) {
  threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

void setObserver(Observer observer) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.observer = std::move(observer);
}

void setOutput(Output output) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.output = std::move(output);
  // The new descriptor may or may not be a terminal, so the form must be worked out again.
  s.form = Form::Undecided;
}

void write(Level level, std::string_view message, std::source_location where) {
  if (!enabled(level)) return;
  const std::string source = sourceOf(where.file_name(), where.line());
  State& s = state();
  std::unique_lock lock(s.mu);
  if (s.observer) {
    // Copied because another thread may replace the observer once the lock is released.
    Observer observer = s.observer;
    lock.unlock();  // the observer may itself log
    observer(level, message, source);
    return;
  }

  Entry entry{level, message, source, localNow(), 0};
  if (s.form == Form::Undecided) {
    s.form = s.output.json ? Form::Json : ::isatty(s.output.fd) == 1 ? Form::Terminal : Form::Text;
  }
  std::string line;
  switch (s.form) {
    case Form::Json:
      line = formatJson(entry);
      break;
    case Form::Terminal:
      entry.secondsSinceStart = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now() - s.start)
                                    .count();
      line = formatTerminal(entry);
      break;
    default:
      line = formatText(entry);
  }
  writeAll(s.output.fd, line);

  if (s.output.syslog) {
    const std::string logged =
        s.output.json ? "@cee:" + line : (s.form == Form::Text ? line : formatText(entry));
    if (MaybeError failure = s.output.syslog->send(level, entry.time, logged)) {
      // Goes straight to standard error: calling write here would lock the mutex this thread
      // already holds.
      writeAll(2, "failed to send log entry to the system log: " + failure->message + "\n");
    }
  }
}

}  // namespace tessellon::log
