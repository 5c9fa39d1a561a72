#pragma once
// Time as the library counts it: durations are signed 64-bit counts of
// nanoseconds, deadlines points on the monotonic clock.

#include <chrono>

namespace drel {

// Signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// t + d, held at the clock's ends instead of overflowing: a caller's
// "practically forever" stays in the future.
inline TimePoint saturatingAdd(TimePoint t, Duration d) {
  using Rep = Clock::duration::rep;
  const Rep base = t.time_since_epoch().count();
  const Rep step = std::chrono::duration_cast<Clock::duration>(d).count();
  Rep sum = 0;
  if (__builtin_add_overflow(base, step, &sum))
    return step > 0 ? TimePoint::max() : TimePoint::min();
  return TimePoint(Clock::duration(sum));
}

// The moment `d` from now, saturated.
inline TimePoint after(Duration d) {
  return saturatingAdd(Clock::now(), d);
}

}  // namespace drel
