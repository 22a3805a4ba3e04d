// SpinLock: the lock of the lowest layer.
//
// It needs no allocation, no thread identity and no constructor: a SpinLock with static storage
// and an all-zero word is a valid unlocked, non-cooperative lock before any static initialiser has
// run. It spins a bounded number of times and then sleeps in the kernel through
// CoreInternalSpinLockDelay. Leaf lock: nothing else is taken while one is held. Lock and unlock
// are async-signal-safe with respect to other spin locks and never allocate.
//
// The 32-bit word:
//   bit 0 (1)      held
//   bit 1 (2)      cooperative (kCooperativeAndKernel); kept across unlocks
//   bit 2 (4)      the holder raised its rescheduling-disabled depth when it acquired the lock
//   bits 3..31     wait field: 0 no sleeper; exactly 8 a sleeper, no wait recorded; otherwise the
//                  holder's own wait, encoded by EncodeWaitCycles
// Invariant: while the held bit is clear the word holds nothing but the cooperative bit.
#ifndef CORE_BASE_INTERNAL_SPINLOCK_H_
#define CORE_BASE_INTERNAL_SPINLOCK_H_

#include <atomic>
#include <cstdint>

#include "core/base/internal/scheduling_mode.h"

namespace core {
namespace base_internal {

class SpinLock {
 public:
  static constexpr uint32_t kSpinLockHeld = 1;
  static constexpr uint32_t kSpinLockCooperative = 2;
  static constexpr uint32_t kSpinLockDisabledScheduling = 4;
  static constexpr uint32_t kSpinLockSleeper = 8;
  static constexpr uint32_t kWaitTimeMask = ~(kSpinLockHeld | kSpinLockCooperative |
                                              kSpinLockDisabledScheduling);
  // Waits are recorded in units of 2^kProfileTimestampShift cycle-clock ticks.
  static constexpr int kProfileTimestampShift = 7;
  static constexpr int kLockwordReservedShift = 3;
  static constexpr uint32_t kMaxWaitTime = 0x1FFFFFFF;

  constexpr SpinLock() : lockword_(0) {}
  // Constant, so that a static cooperative lock is also usable before constructors run.
  constexpr explicit SpinLock(SchedulingMode mode)
      : lockword_(mode == kCooperativeAndKernel ? kSpinLockCooperative : 0) {}

  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Lock() {
    uint32_t v = lockword_.load(std::memory_order_relaxed);
    if ((v & kSpinLockHeld) != 0 || !TryLockFast(v)) SlowLock();
  }

  // One attempt; true when acquired.
  bool TryLock() { return TryLockImpl(); }

  void Unlock() {
    uint32_t v = lockword_.load(std::memory_order_relaxed);
    v = lockword_.exchange(v & kSpinLockCooperative, std::memory_order_release);
    if ((v & kSpinLockDisabledScheduling) != 0) EnableRescheduling();
    if ((v & kWaitTimeMask) != 0) SlowUnlock(v);
  }

  // Best effort; only for assertions.
  bool IsHeld() const { return (lockword_.load(std::memory_order_relaxed) & kSpinLockHeld) != 0; }

  // The whole word, for tests and diagnostics.
  uint32_t LockWordForTesting() const { return lockword_.load(std::memory_order_relaxed); }

  // The stored form of a wait of `wait_cycles` cycle-clock units (never 0 or the bare sleeper).
  static uint32_t EncodeWaitCycles(int64_t wait_start_time, int64_t wait_end_time);
  // Cycle-clock units of a stored wait.
  static int64_t DecodeWaitCycles(uint32_t lock_value);

 private:
  bool TryLockImpl() {
    uint32_t v = lockword_.load(std::memory_order_relaxed);
    return (TryLockInternal(v, 0) & kSpinLockHeld) == 0;
  }
  bool TryLockFast(uint32_t v) { return (TryLockInternal(v, 0) & kSpinLockHeld) == 0; }

  // Tries once to move the word from `lock_value` to held with `wait_cycles` as the wait field;
  // returns the value found. The caller holds the lock exactly when the result's held bit is
  // clear.
  uint32_t TryLockInternal(uint32_t lock_value, uint32_t wait_cycles);
  void SlowLock();
  void SlowUnlock(uint32_t lock_value);
  uint32_t SpinLoop();
  bool IsCooperative() const {
    return (lockword_.load(std::memory_order_relaxed) & kSpinLockCooperative) != 0;
  }
  static bool DisableRescheduling();
  static void EnableRescheduling();

  std::atomic<uint32_t> lockword_;
};

// Scoped holder.
class SpinLockHolder {
 public:
  explicit SpinLockHolder(SpinLock* l) : lock_(l) { l->Lock(); }
  ~SpinLockHolder() { lock_->Unlock(); }
  SpinLockHolder(const SpinLockHolder&) = delete;
  SpinLockHolder& operator=(const SpinLockHolder&) = delete;

 private:
  SpinLock* lock_;
};

// Receives the wait of a contended lock at unlock, in cycle-clock units. The first registration
// wins.
void RegisterSpinLockProfiler(void (*fn)(const void* lock, int64_t wait_cycles));

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_SPINLOCK_H_
