/*
 * Implements the contended paths of a spin lock whose single word holds flag bits and an encoded
 * wait time. SlowLock spins, tries to take the lock, then marks the word and sleeps until
 * SlowUnlock wakes it. A thread that gets the lock after sleeping stores its wait time in the
 * word, from which SlowUnlock later reports it to the profiler.
 */
#include "core/base/internal/spinlock.h"

#include <algorithm>

#include "core/base/internal/atomic_hook.h"
#include "core/base/internal/call_once.h"
#include "core/base/internal/cycleclock.h"
#include "core/base/internal/spinlock_wait.h"
#include "core/base/internal/sysinfo.h"
#include "core/base/internal/thread_identity.h"

namespace core {
namespace base_internal {

namespace {

constexpr int kSpinsOnMultiprocessor = 1000;

AtomicHook<void (*)(const void* lock, int64_t wait_cycles)> submit_profile_data;

once_flag adaptive_spin_count_once;
int adaptive_spin_count = 0;

}  // namespace

void RegisterSpinLockProfiler(void (*fn)(const void* lock, int64_t wait_cycles)) {
  submit_profile_data.Store(fn);
}

// The result must go to SchedulingGuardEnableRescheduling: false means no depth was added, so none
// may be taken off.
bool SchedulingGuardDisableRescheduling() {
  ThreadIdentity* identity = CurrentThreadIdentityIfPresent();
  if (identity == nullptr) return false;
  ++identity->scheduling_disabled_depth;
  return true;
}

void SchedulingGuardEnableRescheduling(bool disabled) {
  if (!disabled) return;
  ThreadIdentity* identity = CurrentThreadIdentityIfPresent();
  if (identity != nullptr) --identity->scheduling_disabled_depth;
}

bool SpinLock::DisableRescheduling() { return SchedulingGuardDisableRescheduling(); }

void SpinLock::EnableRescheduling() { SchedulingGuardEnableRescheduling(true); }

// Returns the word it saw, and callers read a clear held bit as success. A failed exchange reloads
// lock_value with the current word, while a successful one leaves the old, unheld value.
uint32_t SpinLock::TryLockInternal(uint32_t lock_value, uint32_t wait_cycles) {
  if ((lock_value & kSpinLockHeld) != 0) return lock_value;

  uint32_t sched_disabled_bit = 0;
  // Rescheduling is disabled before the exchange, so the lock is never held without it; a lost
  // race undoes it below. The bit records in the word that there is something to undo.
  if ((lock_value & kSpinLockCooperative) == 0 && DisableRescheduling()) {
    sched_disabled_bit = kSpinLockDisabledScheduling;
  }
  if (!lockword_.compare_exchange_strong(
          lock_value, lock_value | kSpinLockHeld | wait_cycles | sched_disabled_bit,
          std::memory_order_acquire, std::memory_order_relaxed)) {
    if (sched_disabled_bit != 0) EnableRescheduling();
  }
  return lock_value;
}

uint32_t SpinLock::SpinLoop() {
  LowLevelCallOnce(&adaptive_spin_count_once, [] {
    // With one processor the holder cannot run while this thread spins, so a count of 1 gives a
    // single load before sleeping.
    adaptive_spin_count = NumCPUs() > 1 ? kSpinsOnMultiprocessor : 1;
  });
  int c = adaptive_spin_count;
  uint32_t lock_value;
  do {
    lock_value = lockword_.load(std::memory_order_relaxed);
  } while ((lock_value & kSpinLockHeld) != 0 && --c > 0);
  return lock_value;
}

void SpinLock::SlowLock() {
  uint32_t lock_value = SpinLoop();
  lock_value = TryLockInternal(lock_value, 0);
  if ((lock_value & kSpinLockHeld) == 0) return;

  SchedulingMode scheduling_mode =
      (lock_value & kSpinLockCooperative) != 0 ? kCooperativeAndKernel : kKernelOnly;
  int64_t wait_start_time = CycleClock::Now();
  uint32_t wait_cycles = 0;
  int lock_wait_call_count = 0;
  while ((lock_value & kSpinLockHeld) != 0) {
    // Mark the word so that the holder wakes a sleeper at unlock; only then may we sleep.
    if ((lock_value & kWaitTimeMask) == 0) {
      if (lockword_.compare_exchange_strong(lock_value, lock_value | kSpinLockSleeper,
                                            std::memory_order_relaxed,
                                            std::memory_order_relaxed)) {
        // The exchange leaves lock_value unmarked on success. Without this the delay would compare
        // the word with a stale value and return at once.
        lock_value |= kSpinLockSleeper;
      } else if ((lock_value & kSpinLockHeld) == 0) {
        lock_value = TryLockInternal(lock_value, wait_cycles);  // released meanwhile
        continue;
      } else if ((lock_value & kWaitTimeMask) == 0) {
        continue;  // still held, still unmarked: try marking again
      }
    }
    SpinLockDelay(&lockword_, lock_value, ++lock_wait_call_count, scheduling_mode);
    lock_value = SpinLoop();
    // Measured from the start of the whole wait, not from the last sleep. The result is never 0,
    // so a thread that slept leaves wait bits in the word, and its own unlock can wake the next
    // sleeper, as each unlock wakes just one.
    wait_cycles = EncodeWaitCycles(wait_start_time, CycleClock::Now());
    lock_value = TryLockInternal(lock_value, wait_cycles);
  }
}

void SpinLock::SlowUnlock(uint32_t lock_value) {
  SpinLockWake(&lockword_, false);
  // A bare sleeper mark says that someone waits but carries no wait time, so there is nothing to
  // report.
  if ((lock_value & kWaitTimeMask) != kSpinLockSleeper) {
    submit_profile_data(this, DecodeWaitCycles(lock_value));
  }
}

uint32_t SpinLock::EncodeWaitCycles(int64_t wait_start_time, int64_t wait_end_time) {
  int64_t scaled = (wait_end_time - wait_start_time) >> kProfileTimestampShift;
  // A negative difference counts as 0 and a very long wait stays at kMaxWaitTime, so the value
  // cannot spill into other bits of the word.
  uint32_t clamped = static_cast<uint32_t>(
      std::clamp<int64_t>(scaled, 0, int64_t{kMaxWaitTime}));
  uint32_t encoded = clamped << kLockwordReservedShift;
  if (encoded == 0) return kSpinLockSleeper;  // a sleeper, no contention recorded
  if (encoded == kSpinLockSleeper) return kSpinLockSleeper << 1;  // never the bare sleeper mark
  return encoded;
}

// Undoes both shifts of EncodeWaitCycles in one; the low bits dropped there come back as zeros.
int64_t SpinLock::DecodeWaitCycles(uint32_t lock_value) {
  return static_cast<int64_t>(lock_value & kWaitTimeMask)
         << (kProfileTimestampShift - kLockwordReservedShift);
}

}  // namespace base_internal
}  // namespace core
