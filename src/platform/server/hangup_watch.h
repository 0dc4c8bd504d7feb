#pragma once

// SIGHUP taken as a request to read the configuration again rather than as
// the end of the process. The signal is blocked in every thread and read from
// a signalfd by a thread of its own, so nothing runs in a signal handler.

#include <functional>
#include <memory>
#include <thread>

#include "platform/error.h"
#include "platform/server/socket.h"

namespace tessellon::http {

// Blocks SIGHUP in the calling thread. Called before any other thread starts,
// every thread inherits it, so the signal only ever reaches the watch.
void blockHangup();

class HangupWatch {
 public:
  // Calls onHangup on the watch's thread for each SIGHUP (several arriving
  // at once may count as one). The error tells why no watch could start;
  // the signal then stays blocked and is never acted on.
  static Result<std::unique_ptr<HangupWatch>> start(std::function<void()> onHangup);
  ~HangupWatch();  // stops the thread, waiting for a call under way
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

 private:
  HangupWatch(Socket signals, Socket stop, std::function<void()> onHangup);
  void watch();

  Socket signals_;  // the signalfd
  Socket stop_;     // an eventfd written to end the watch
  std::function<void()> onHangup_;
  std::thread thread_;
};

}  // namespace tessellon::http
