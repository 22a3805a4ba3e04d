/*
 * Encodes time limits into a single word and turns them back into the absolute or relative forms
 * that blocking calls need. Construction clamps negative values and maps out-of-range ones to no
 * time-out. The conversions read the clock that matches bit 0 and cross from the steady to the
 * real-time clock when an absolute value is wanted.
 */
#include "core/synchronization/internal/kernel_timeout.h"

#include <algorithm>
#include <chrono>

#include "core/base/internal/platform_hooks.h"
#include "core/time/clock.h"

namespace core {
namespace synchronization_internal {

namespace {

struct timespec NanosToTimespec(int64_t nanos) {
  return core::ToTimespec(core::Nanoseconds(nanos));
}

}  // namespace

bool KernelTimeout::SupportsSteadyClock() {
  // The function-local static is initialized once, even with concurrent callers, so all deadlines
  // in the process stay on the same clock.
  static const bool supported = !tesk::IsTeskTaskMigrationEnabled();
  return supported;
}

int64_t KernelTimeout::RealClockNow() { return core::GetCurrentTimeNanos(); }

int64_t KernelTimeout::SteadyClockNow() {
  if (!SupportsSteadyClock()) return RealClockNow();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

KernelTimeout::KernelTimeout(core::Time t)
    : rep_(t == core::InfiniteFuture() ? kNoTimeout
                                       : FromUnixNanos(core::ToUnixNanos(t)).rep_) {}

KernelTimeout::KernelTimeout(core::Duration d)
    : rep_(d == core::InfiniteDuration() ? kNoTimeout
                                         : FromNanosFromNow(core::ToInt64Nanoseconds(d)).rep_) {}

KernelTimeout KernelTimeout::FromUnixNanos(int64_t unix_nanos) {
  unix_nanos = std::max<int64_t>(unix_nanos, 0);
  if (unix_nanos == kMaxNanos) return Never();
  // The shift leaves bit 0 clear for an absolute limit: 1500 ns is stored as 3000.
  return KernelTimeout(static_cast<uint64_t>(unix_nanos) << 1);
}

KernelTimeout KernelTimeout::FromNanosFromNow(int64_t nanos) {
  nanos = std::max<int64_t>(nanos, 0);
  const int64_t now = SteadyClockNow();
  // Comparing against the room left avoids signed overflow in now + nanos.
  if (nanos > kMaxNanos - now) return Never();
  // A deadline of exactly the largest int64 encodes as all ones, which is "no time-out" too.
  return KernelTimeout((static_cast<uint64_t>(now + nanos) << 1) | 1);
}

int64_t KernelTimeout::MakeAbsNanos() const {
  if (!has_timeout()) return kMaxNanos;
  if (is_absolute_timeout()) return std::max<int64_t>(RawNanos(), 1);
  // The steady deadline is carried over as remaining time. With a deadline of 900, a steady
  // reading of 600 and a real-time reading of 5000, the result is 5300.
  const int64_t remaining = std::max<int64_t>(RawNanos() - SteadyClockNow(), 0);
  const int64_t now = RealClockNow();
  if (remaining > kMaxNanos - now) return kMaxNanos;
  return now + remaining;
}

int64_t KernelTimeout::InNanosecondsFromNow() const {
  if (!has_timeout()) return kMaxNanos;
  if (is_absolute_timeout()) return std::max<int64_t>(RawNanos() - RealClockNow(), 0);
  return std::max<int64_t>(RawNanos() - SteadyClockNow(), 0);
}

struct timespec KernelTimeout::MakeAbsTimespec() const {
  return NanosToTimespec(MakeAbsNanos());
}

struct timespec KernelTimeout::MakeRelativeTimespec() const {
  return NanosToTimespec(InNanosecondsFromNow());
}

}  // namespace synchronization_internal
}  // namespace core
