// KernelTimeout: the one-word time limit handed to every blocking hook.
//
// The word is all ones for "no time-out". Otherwise bits 63..1 hold a non-negative count of
// nanoseconds and bit 0 names the clock:
//   bit 0 == 0  an absolute limit: nanoseconds since the Unix epoch on the real-time clock;
//   bit 0 == 1  a relative limit turned into a deadline on the steady clock when it was made.
// The steady clock is the monotonic clock unless the task may migrate to another machine, where
// a monotonic reading would not carry over and the real-time clock serves instead.
//
// A value type: computed once when a wait begins, so a relative limit is measured from then
// however often the wait restarts. Thread-compatible; allocates nothing.
#ifndef CORE_SYNCHRONIZATION_INTERNAL_KERNEL_TIMEOUT_H_
#define CORE_SYNCHRONIZATION_INTERNAL_KERNEL_TIMEOUT_H_

#include <time.h>

#include <cstdint>
#include <limits>

#include "core/time/duration.h"
#include "core/time/time.h"

namespace core {
namespace synchronization_internal {

class KernelTimeout {
 public:
  // No time-out.
  static constexpr KernelTimeout Never() { return KernelTimeout(kNoTimeout); }

  // A deadline: the infinite future gives no time-out; times before the epoch have passed.
  explicit KernelTimeout(core::Time t);
  // A limit `d` from now: an infinite duration gives no time-out; a non-positive one has passed.
  explicit KernelTimeout(core::Duration d);

  // An absolute limit, `unix_nanos` after the epoch on the real-time clock. Negative values
  // become 0 (already expired); the largest int64 means no time-out.
  static KernelTimeout FromUnixNanos(int64_t unix_nanos);

  // A limit `nanos` from now, kept as a deadline on the steady clock. Negative values become 0
  // (expires at once); a deadline beyond the int64 range means no time-out.
  static KernelTimeout FromNanosFromNow(int64_t nanos);

  bool has_timeout() const { return rep_ != kNoTimeout; }
  bool is_absolute_timeout() const { return (rep_ & 1) == 0; }
  bool is_relative_timeout() const { return (rep_ & 1) == 1; }

  // The limit as nanoseconds since the epoch; the largest int64 without a time-out. Never 0,
  // since callers may read 0 as "no limit".
  int64_t MakeAbsNanos() const;
  // Nanoseconds left until the limit (0 once passed); the largest int64 without a time-out.
  int64_t InNanosecondsFromNow() const;
  // The two above as timespecs.
  struct timespec MakeAbsTimespec() const;
  struct timespec MakeRelativeTimespec() const;

  // Whether relative limits are measured on the monotonic clock; decided once per process.
  static bool SupportsSteadyClock();
  // The clock that relative deadlines are kept on, in nanoseconds.
  static int64_t SteadyClockNow();
  // The real-time clock in nanoseconds since the epoch.
  static int64_t RealClockNow();

  // The raw word, for tests.
  uint64_t RawWordForTesting() const { return rep_; }

 private:
  static constexpr uint64_t kNoTimeout = std::numeric_limits<uint64_t>::max();
  static constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();

  constexpr explicit KernelTimeout(uint64_t rep) : rep_(rep) {}

  // The nanoseconds field; meaningless without a time-out.
  int64_t RawNanos() const { return static_cast<int64_t>(rep_ >> 1); }

  uint64_t rep_;
};

}  // namespace synchronization_internal
}  // namespace core

#endif  // CORE_SYNCHRONIZATION_INTERNAL_KERNEL_TIMEOUT_H_
