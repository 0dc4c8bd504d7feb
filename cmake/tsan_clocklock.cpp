// Linked into every program of a ThreadSanitizer build. libstdc++ 12 takes a
// std::timed_mutex until a steady_clock deadline with pthread_mutex_clocklock,
// which clang 14's ThreadSanitizer does not intercept: it would not see the
// lock taken, then report its release as an unlock of an unlocked mutex and
// miss the ordering the lock gives. Taking it through the intercepted
// pthread_mutex_timedlock, the deadline moved onto the system clock, keeps
// both in view.

#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* __restrict mutex, clockid_t clock,
                                       const struct timespec* __restrict deadline) noexcept {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  timespec now{}, wall{};
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &wall);
  long long left =
      (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  const long long at = wall.tv_nsec + left % 1000000000LL;
  timespec onWall{};
  onWall.tv_sec = wall.tv_sec + static_cast<time_t>(left / 1000000000LL + at / 1000000000LL);
  onWall.tv_nsec = static_cast<long>(at % 1000000000LL);
  return pthread_mutex_timedlock(mutex, &onWall);
}
