/*
 * Converts times to and from Unix counts, timespec and timeval. A finite duration is a signed
 * seconds word plus a non-negative tick count, four ticks to the nanosecond, so its seconds are
 * already rounded down before the epoch. FloorUnits serves the finer units, and ToTimeval builds
 * on ToTimespec.
 */
#include "core/time/time.h"

namespace core {

namespace {

using time_internal::GetRepHi;
using time_internal::GetRepLo;
using time_internal::IsInfiniteDuration;
using time_internal::ToUnixDuration;

// Whole units since the epoch, rounded toward minus infinity. The 64-bit form applies while the
// seconds word is in [0, 2^max_seconds_bits).
int64_t FloorUnits(Time t, int max_seconds_bits, int64_t units_per_second, uint32_t ticks_per_unit) {
  const Duration d = ToUnixDuration(t);
  const int64_t hi = GetRepHi(d);
  // The bit limits keep the product within int64: for nanoseconds, 2^33 * 10^9 is about 8.6e18,
  // below 9.22e18.
  if (!IsInfiniteDuration(d) && hi >= 0 && (hi >> max_seconds_bits) == 0) {
    return hi * units_per_second + GetRepLo(d) / ticks_per_unit;
  }
  Duration rem;
  const int64_t q =
      time_internal::IDivDuration(true, d, time_internal::MakeDuration(0, ticks_per_unit), &rem);
  // The division truncates toward zero, so a negative remainder means one unit less: one tick
  // before the epoch gives quotient 0, then -1 nanosecond. The smallest int64 is left alone, as
  // subtracting would overflow.
  return q > 0 || rem >= ZeroDuration() || q == std::numeric_limits<int64_t>::min() ? q : q - 1;
}

}  // namespace

int64_t ToUnixNanos(Time t) { return FloorUnits(t, 33, 1'000'000'000, 4); }
int64_t ToUnixMicros(Time t) { return FloorUnits(t, 43, 1'000'000, 4'000); }
int64_t ToUnixMillis(Time t) { return FloorUnits(t, 53, 1'000, 4'000'000); }

int64_t ToUnixSeconds(Time t) { return GetRepHi(ToUnixDuration(t)); }
time_t ToTimeT(Time t) { return ToUnixSeconds(t); }

timespec ToTimespec(Time t) {
  const Duration d = ToUnixDuration(t);
  timespec ts;
  if (IsInfiniteDuration(d)) {
    if (d < ZeroDuration()) {
      ts.tv_sec = std::numeric_limits<time_t>::min();
      ts.tv_nsec = 0;
    } else {
      ts.tv_sec = std::numeric_limits<time_t>::max();
      ts.tv_nsec = 999'999'999;
    }
    return ts;
  }
  ts.tv_sec = GetRepHi(d);
  ts.tv_nsec = GetRepLo(d) / time_internal::kTicksPerNanosecond;
  return ts;
}

timeval ToTimeval(Time t) {
  const timespec ts = ToTimespec(t);
  timeval tv;
  tv.tv_sec = ts.tv_sec;
  tv.tv_usec = ts.tv_nsec / 1'000;
  return tv;
}

Time TimeFromTimespec(timespec ts) {
  return time_internal::FromUnixDuration(DurationFromTimespec(ts));
}

}  // namespace core
