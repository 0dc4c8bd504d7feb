/*
 * Turns SIGHUP into an ordinary function call: a thread sleeps in poll() on a signalfd and an
 * eventfd, and runs the callback when the first becomes readable. blockHangup() has to come first,
 * since an unblocked SIGHUP takes its default action and ends the process. The destructor writes
 * to the eventfd and joins, so no callback runs once it has returned.
 */
#include "platform/server/hangup_watch.h"

#include "platform/server/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <utility>

namespace tessellon::http {
namespace {

sigset_t hangupSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void blockHangup() {
  // An inherited "ignore" would discard the signal before the signalfd saw it.
  ::signal(SIGHUP, SIG_DFL);
  const sigset_t set = hangupSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<HangupWatch>> HangupWatch::start(std::function<void()> onHangup) {
  const sigset_t set = hangupSet();
  Socket signals(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals.valid()) return {nullptr, Error{"signalfd: " + systemError(errno)}};
  Socket stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.valid()) return {nullptr, Error{"eventfd: " + systemError(errno)}};
  std::unique_ptr<HangupWatch> watch(
      new HangupWatch(std::move(signals), std::move(stop), std::move(onHangup)));
  // The thread holds the plain pointer: the object keeps its heap address when the unique_ptr
  // moves into the result.
  watch->thread_ = std::thread([raw = watch.get()] { raw->watch(); });
  return {std::move(watch), std::nullopt};
}

HangupWatch::HangupWatch(Socket signals, Socket stop, std::function<void()> onHangup)
    : signals_(std::move(signals)), stop_(std::move(stop)), onHangup_(std::move(onHangup)) {}

HangupWatch::~HangupWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(stop_.fd(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void HangupWatch::watch() {
  for (;;) {
    pollfd watched[2] = {{signals_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is looked at first, so a hangup pending at the same moment is dropped rather than
    // holding up the destructor's join with another callback.
    if (watched[1].revents != 0) return;
    if (watched[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (::read(signals_.fd(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    onHangup_();
  }
}

}  // namespace tessellon::http
