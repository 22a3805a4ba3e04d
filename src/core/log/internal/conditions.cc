/*
 * Decides, call by call, whether a rate-limited log statement fires. The counting states derive
 * the answer from a call count, while the timed state lets threads race for its next deadline with
 * a compare-exchange.
 */
#include "core/log/internal/conditions.h"

#include <limits>

#include "core/base/internal/cycleclock.h"

namespace core {
namespace log_internal {
namespace {
uint32_t LossyIncrement(std::atomic<uint32_t>* counter) {
  const uint32_t value = counter->load(std::memory_order_relaxed);
  counter->store(value + 1, std::memory_order_relaxed);
  return value;
}
}  // namespace

bool LogEveryNState::ShouldLog(int n) {
  // Testing n first avoids a modulo by zero. With n = 3, the old counts 0, 3 and 6 log.
  return n > 0 && (LossyIncrement(&counter_) % static_cast<uint32_t>(n)) == 0;
}

bool LogFirstNState::ShouldLog(int n) {
  const uint32_t counter_value = counter_.load(std::memory_order_relaxed);
  // Widened so that a negative n compares below every count. Counting stops at n, so the counter
  // never wraps.
  if (static_cast<int64_t>(counter_value) < n) {
    counter_.store(counter_value + 1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool LogEveryPow2State::ShouldLog() {
  const uint32_t new_value = LossyIncrement(&counter_) + 1;
  // A power of two shares no bit with its predecessor: 4 & 3 is 0, but 6 & 5 is 4.
  return (new_value & (new_value - 1)) == 0;
}

namespace {

// The cycle count `seconds` after `now_cycles`; an interval past the clock's range never ends.
int64_t CyclesAfter(int64_t now_cycles, double seconds) {
  const double interval = seconds * base_internal::CycleClock::Frequency();
  // Written as a negation so that NaN also ends here.
  if (!(interval > 0)) return now_cycles;
  if (interval >= static_cast<double>(std::numeric_limits<int64_t>::max() - now_cycles)) {
    return std::numeric_limits<int64_t>::max();
  }
  return now_cycles + static_cast<int64_t>(interval);
}

}  // namespace

bool LogEveryNSecState::ShouldLog(double seconds) {
  using base_internal::CycleClock;
  LossyIncrement(&counter_);
  const int64_t now_cycles = CycleClock::Now();
  int64_t next_cycles = next_log_time_cycles_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads next_cycles, so a thread that lost the race sees the winner's
    // deadline here and returns false.
    if (now_cycles <= next_cycles) return false;
  } while (!next_log_time_cycles_.compare_exchange_weak(next_cycles,
                                                        CyclesAfter(now_cycles, seconds),
                                                        std::memory_order_relaxed,
                                                        std::memory_order_relaxed));
  return true;
}

}  // namespace log_internal
}  // namespace core
