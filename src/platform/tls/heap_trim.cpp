/*
 * Counts live connections under a mutex and, when a close brings the count low enough after a
 * large peak, runs the trim once that lock is released.
 */
#include "platform/tls/heap_trim.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace tessellon::http {

PeakTrim::PeakTrim(std::function<void()> trim)
    : trim_(trim ? std::move(trim) : [] { ::malloc_trim(0); }) {}

void PeakTrim::opened() {
  std::lock_guard lock(mu_);
  ++live_;
  peak_ = std::max(peak_, live_);
  flood_ = flood_ || peak_ >= smallestFlood;
}

void PeakTrim::closed() {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    if (live_ > 0) --live_;
    // After a peak of 1000 the trims come at 500, 250 and 32.
    const bool halved = peak_ >= smallestFlood && live_ <= peak_ / 2;
    const bool over = flood_ && live_ <= quiet;
    due = halved || over;
    if (due) peak_ = live_;
    if (over) flood_ = false;
  }
  if (due) trim_();
}

}  // namespace tessellon::http
