/*
 * Paces a caller by clock readings: tokens are refilled only inside Wait, when none is left, and
 * Charge later subtracts what the work cost.
 */
#include "dunmerrick/api/base/rcu/leaky_bucket.h"

#include <algorithm>

#include "core/base/internal/platform_hooks.h"
#include "core/time/clock.h"
#include "core/time/duration.h"

namespace dunmerrick {
namespace api {
namespace base {
namespace rcu {
namespace internal {

LeakyBucket::LeakyBucket(int64_t capacity, int64_t interval_nanos)
    : capacity_(capacity),
      interval_nanos_(interval_nanos),
      tokens_(capacity),
      last_refill_nanos_(core::GetCurrentTimeNanos()) {}

void LeakyBucket::Wait() {
  while (tokens_ <= 0) {
    const int64_t now = core::GetCurrentTimeNanos();
    const int64_t elapsed = now - last_refill_nanos_;
    if (elapsed >= interval_nanos_) {
      // At a 5 ms interval and capacity 10, a debt of 3 with 22 ms elapsed gives -3 + 4 = 1 and
      // ends the loop; 12 ms gives -1 and another sleep.
      tokens_ = std::min(tokens_ + elapsed / interval_nanos_, capacity_);
      last_refill_nanos_ = now;
    } else {
      CoreInternalSleepFor(core::Nanoseconds(interval_nanos_ - elapsed));
    }
  }
}

void LeakyBucket::Charge(int64_t n) { tokens_ = std::max(tokens_ - n, -capacity_); }

}  // namespace internal
}  // namespace rcu
}  // namespace base
}  // namespace api
}  // namespace dunmerrick
