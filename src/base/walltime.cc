/*
 * Converts between core::Time and a double of seconds since the Unix epoch, mapping out-of-range
 * values to infinities and splitting the rest into whole seconds and ticks.
 */
#include "base/walltime.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/time/duration.h"

namespace base {
namespace {

// The first whole number an int64_t cannot hold, and exact as a double.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kSecondsPerTick = 2.5e-10;

}  // namespace

core::Time FromWallTime(double seconds) {
  if (std::isnan(seconds)) {
    return std::signbit(seconds) ? core::InfinitePast() : core::InfiniteFuture();
  }
  // These two checks also catch infinities and keep the cast below in range.
  if (seconds >= kTwoTo63) return core::InfiniteFuture();
  if (seconds <= -kTwoTo63) return core::InfinitePast();
  const double magnitude = std::fabs(seconds);
  const double whole = std::trunc(magnitude);
  int64_t secs = static_cast<int64_t>(whole);
  // llround rounds halves away from zero.
  int64_t ticks = std::llround((magnitude - whole) * core::time_internal::kTicksPerSecond);
  // Rounding can fill a whole second: 0.9999999999 s gives 3999999999.6 ticks, rounded to
  // 4000000000, which becomes 1 s and 0 ticks.
  if (ticks >= core::time_internal::kTicksPerSecond) {
    ++secs;
    ticks -= core::time_internal::kTicksPerSecond;
  }
  const core::Duration d = core::time_internal::MakeDuration(secs, static_cast<uint32_t>(ticks));
  // The sign goes on last, so -x rounds as the mirror of x.
  return core::time_internal::FromUnixDuration(seconds < 0 ? -d : d);
}

double ToWallTime(core::Time t) {
  if (t == core::InfiniteFuture()) return std::numeric_limits<double>::infinity();
  if (t == core::InfinitePast()) return -std::numeric_limits<double>::infinity();
  const core::Duration d = core::time_internal::ToUnixDuration(t);
  return static_cast<double>(core::time_internal::GetRepHi(d)) +
         core::time_internal::GetRepLo(d) * kSecondsPerTick;
}

}  // namespace base
