// CycleClock: a cheap, monotonic-enough counter for measuring short waits and rate limits.
// Now() is the time-stamp counter halved (so that differences stay positive as int64), unless a
// source function has been installed. Async-signal-safe.
#ifndef CORE_BASE_INTERNAL_CYCLECLOCK_H_
#define CORE_BASE_INTERNAL_CYCLECLOCK_H_

#include <atomic>
#include <cstdint>

#include "core/base/internal/unscaledcycleclock.h"

namespace core {
namespace base_internal {

using CycleClockSourceFunc = int64_t (*)();

class CycleClock {
 public:
  static constexpr int kShift = 1;

  static int64_t Now() {
    CycleClockSourceFunc fn = cycle_clock_source_.load(std::memory_order_relaxed);
    if (fn != nullptr) return fn() >> kShift;
    return UnscaledCycleClock::Now() >> kShift;
  }

  // Units of Now() per second.
  static double Frequency();

 private:
  friend class CycleClockSource;
  // Never set by the core library itself.
  static std::atomic<CycleClockSourceFunc> cycle_clock_source_;
};

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_CYCLECLOCK_H_
