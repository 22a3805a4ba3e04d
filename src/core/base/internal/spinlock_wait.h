// The spin-lock word protocol shared by SpinLock and CallOnceImpl: a table-driven wait on a 32-bit
// word, and the platform hooks that sleep on and wake the word.
#ifndef CORE_BASE_INTERNAL_SPINLOCK_WAIT_H_
#define CORE_BASE_INTERNAL_SPINLOCK_WAIT_H_

#include <atomic>
#include <cstdint>

#include "core/base/internal/scheduling_mode.h"

namespace core {
namespace base_internal {

// One row of a transition table: when the word holds `from`, move it to `to`; stop when `done`.
struct SpinLockWaitTransition {
  uint32_t from;
  uint32_t to;
  bool done;
};

// Waits until the word matches a `done` row and that transition has been taken; returns the
// word's value at that time. A word matching no row sleeps; with n == 0 it sleeps forever.
uint32_t SpinLockWait(std::atomic<uint32_t>* w, int n, const SpinLockWaitTransition trans[],
                      SchedulingMode scheduling_mode);

// Sleeps until the word may have changed from `value`; `loop` counts the waits so far (>= 1).
void SpinLockDelay(std::atomic<uint32_t>* w, uint32_t value, int loop,
                   SchedulingMode scheduling_mode);

// Wakes one sleeper on the word, or all of them.
void SpinLockWake(std::atomic<uint32_t>* w, bool all);

// A suggested sleep for the `loop`th wait, in nanoseconds: in [d, 2d) for
// d = 131072 << (min(loop, 32) / 8).
int SpinLockSuggestedDelayNS(int loop);

}  // namespace base_internal
}  // namespace core

extern "C" {
// Platform hooks. The core library defines plain weak versions (a process-private futex wait
// and wake); the threads subsystem replaces them so that a cooperative scheduler can take over.
void CoreInternalSpinLockDelay(std::atomic<uint32_t>* w, uint32_t value, int loop,
                               core::base_internal::SchedulingMode scheduling_mode);
void CoreInternalSpinLockWake(std::atomic<uint32_t>* w, bool all);
}

inline void core::base_internal::SpinLockDelay(std::atomic<uint32_t>* w, uint32_t value, int loop,
                                               SchedulingMode scheduling_mode) {
  CoreInternalSpinLockDelay(w, value, loop, scheduling_mode);
}

inline void core::base_internal::SpinLockWake(std::atomic<uint32_t>* w, bool all) {
  CoreInternalSpinLockWake(w, all);
}

#endif  // CORE_BASE_INTERNAL_SPINLOCK_WAIT_H_
