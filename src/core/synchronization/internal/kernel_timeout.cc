#include "core/synchronization/internal/kernel_timeout.h"

#include <algorithm>
#include <chrono>

#include "core/base/internal/platform_hooks.h"

namespace core {
namespace synchronization_internal {

namespace {

constexpr int64_t kNanosPerSecond = 1000 * 1000 * 1000;

struct timespec NanosToTimespec(int64_t nanos) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  return ts;
}

}  // namespace

bool KernelTimeout::SupportsSteadyClock() {
  static const bool supported = !tesk::IsTeskTaskMigrationEnabled();
  return supported;
}

int64_t KernelTimeout::RealClockNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

int64_t KernelTimeout::SteadyClockNow() {
  if (!SupportsSteadyClock()) return RealClockNow();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

KernelTimeout KernelTimeout::FromUnixNanos(int64_t unix_nanos) {
  unix_nanos = std::max<int64_t>(unix_nanos, 0);
  if (unix_nanos == kMaxNanos) return Never();
  return KernelTimeout(static_cast<uint64_t>(unix_nanos) << 1);
}

KernelTimeout KernelTimeout::FromNanosFromNow(int64_t nanos) {
  nanos = std::max<int64_t>(nanos, 0);
  const int64_t now = SteadyClockNow();
  if (nanos > kMaxNanos - now) return Never();
  // A deadline of exactly the largest int64 encodes as all ones, which is "no time-out" too.
  return KernelTimeout((static_cast<uint64_t>(now + nanos) << 1) | 1);
}

int64_t KernelTimeout::MakeAbsNanos() const {
  if (!has_timeout()) return kMaxNanos;
  if (is_absolute_timeout()) return std::max<int64_t>(RawNanos(), 1);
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
