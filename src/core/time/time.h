// core::Time: an absolute point in time, held as the core::Duration since the Unix epoch
// (1970-01-01 00:00:00 UTC). The infinite future and past are the times whose durations are plus
// and minus infinity. Times compare as their durations; time - time is a duration and
// time + duration a time, with the saturation of core::Duration.
//
// Plain value type; thread-compatible; nothing here allocates or fails.
#ifndef CORE_TIME_TIME_H_
#define CORE_TIME_TIME_H_

#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <limits>

#include "core/time/duration.h"

namespace core {

class Time;

namespace time_internal {
constexpr Time FromUnixDuration(Duration d);
constexpr Duration ToUnixDuration(Time t);
}  // namespace time_internal

class Time {
 public:
  // The Unix epoch.
  constexpr Time() = default;

  Time& operator+=(Duration d) {
    rep_ += d;
    return *this;
  }
  Time& operator-=(Duration d) {
    rep_ -= d;
    return *this;
  }

 private:
  friend constexpr Time time_internal::FromUnixDuration(Duration d);
  friend constexpr Duration time_internal::ToUnixDuration(Time t);
  friend constexpr bool operator<(Time lhs, Time rhs) { return lhs.rep_ < rhs.rep_; }
  friend constexpr bool operator==(Time lhs, Time rhs) { return lhs.rep_ == rhs.rep_; }

  constexpr explicit Time(Duration rep) : rep_(rep) {}

  Duration rep_;
};

namespace time_internal {
constexpr Time FromUnixDuration(Duration d) { return Time(d); }
constexpr Duration ToUnixDuration(Time t) { return t.rep_; }
}  // namespace time_internal

constexpr bool operator>(Time lhs, Time rhs) { return rhs < lhs; }
constexpr bool operator>=(Time lhs, Time rhs) { return !(lhs < rhs); }
constexpr bool operator<=(Time lhs, Time rhs) { return !(rhs < lhs); }
constexpr bool operator!=(Time lhs, Time rhs) { return !(lhs == rhs); }

inline Time operator+(Time lhs, Duration rhs) { return lhs += rhs; }
inline Time operator+(Duration lhs, Time rhs) { return rhs += lhs; }
inline Time operator-(Time lhs, Duration rhs) { return lhs -= rhs; }
inline Duration operator-(Time lhs, Time rhs) {
  return time_internal::ToUnixDuration(lhs) - time_internal::ToUnixDuration(rhs);
}

constexpr Time UnixEpoch() { return Time(); }
constexpr Time InfiniteFuture() { return time_internal::FromUnixDuration(InfiniteDuration()); }
constexpr Time InfinitePast() { return time_internal::FromUnixDuration(-InfiniteDuration()); }

constexpr Time FromUnixNanos(int64_t ns) { return time_internal::FromUnixDuration(Nanoseconds(ns)); }
constexpr Time FromUnixMicros(int64_t us) {
  return time_internal::FromUnixDuration(Microseconds(us));
}
constexpr Time FromUnixMillis(int64_t ms) {
  return time_internal::FromUnixDuration(Milliseconds(ms));
}
constexpr Time FromUnixSeconds(int64_t s) { return time_internal::FromUnixDuration(Seconds(s)); }
constexpr Time FromTimeT(time_t t) { return FromUnixSeconds(t); }

// Whole units since the epoch, rounded toward minus infinity; the infinite future and past give
// the largest and smallest int64.
int64_t ToUnixNanos(Time t);
int64_t ToUnixMicros(Time t);
int64_t ToUnixMillis(Time t);
int64_t ToUnixSeconds(Time t);
time_t ToTimeT(Time t);

// (seconds, nanoseconds) rounded toward minus infinity; the infinite future gives
// (largest, 999999999), the infinite past (smallest, 0).
timespec ToTimespec(Time t);
timeval ToTimeval(Time t);
Time TimeFromTimespec(timespec ts);

}  // namespace core

#endif  // CORE_TIME_TIME_H_
