// Once-only initialisation on a 32-bit word, usable in static storage before constructors run.
//
// The word goes 0 (not run) -> kOnceRunning (or kOnceWaiter when another thread waits) -> kOnceDone
// and stays done. The inline callers test for done with one acquire load and only otherwise enter
// CallOnceImpl, which runs the function in exactly one thread and puts the others to sleep on the
// word until it is done.
#ifndef CORE_BASE_INTERNAL_CALL_ONCE_H_
#define CORE_BASE_INTERNAL_CALL_ONCE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "core/base/internal/scheduling_mode.h"
#include "core/base/internal/spinlock_wait.h"

namespace core {

class once_flag;

namespace base_internal {

inline constexpr uint32_t kOnceInit = 0;
inline constexpr uint32_t kOnceRunning = 0x65C2937B;
inline constexpr uint32_t kOnceWaiter = 0x05A308D2;
inline constexpr uint32_t kOnceDone = 221;  // 0xDD

std::atomic<uint32_t>* ControlWord(once_flag* flag);

// Raises (when `disable`) the calling thread's rescheduling-disabled depth if it has an identity;
// returns whether it counted.
bool SchedulingGuardDisableRescheduling();
void SchedulingGuardEnableRescheduling(bool disabled);

template <typename Callable, typename... Args>
void CallOnceImpl(std::atomic<uint32_t>* control, SchedulingMode scheduling_mode, Callable&& fn,
                  Args&&... args) {
  static const SpinLockWaitTransition trans[] = {
      {kOnceInit, kOnceRunning, true},
      {kOnceRunning, kOnceWaiter, false},
      {kOnceDone, kOnceDone, true}};

  bool disabled = false;
  if (scheduling_mode == kKernelOnly) disabled = SchedulingGuardDisableRescheduling();

  uint32_t old_control = kOnceInit;
  if (control->compare_exchange_strong(old_control, kOnceRunning, std::memory_order_relaxed) ||
      SpinLockWait(control, 3, trans, scheduling_mode) == kOnceInit) {
    std::invoke(std::forward<Callable>(fn), std::forward<Args>(args)...);
    old_control = control->exchange(kOnceDone, std::memory_order_release);
    if (old_control == kOnceWaiter) SpinLockWake(control, true);
  }  // else the function was run by another thread

  SchedulingGuardEnableRescheduling(disabled);
}

}  // namespace base_internal

// The once word of call_once.
class once_flag {
 public:
  constexpr once_flag() : control_(0) {}
  once_flag(const once_flag&) = delete;
  once_flag& operator=(const once_flag&) = delete;

 private:
  friend std::atomic<uint32_t>* base_internal::ControlWord(once_flag* flag);
  std::atomic<uint32_t> control_;
};

inline std::atomic<uint32_t>* base_internal::ControlWord(once_flag* flag) {
  return &flag->control_;
}

// Runs fn(args...) exactly once per flag, process-wide; the thread may be rescheduled
// cooperatively while it runs or waits.
template <typename Callable, typename... Args>
void call_once(once_flag& flag, Callable&& fn, Args&&... args) {
  std::atomic<uint32_t>* once = base_internal::ControlWord(&flag);
  if (once->load(std::memory_order_acquire) != base_internal::kOnceDone) {
    base_internal::CallOnceImpl(once, base_internal::kCooperativeAndKernel,
                                std::forward<Callable>(fn), std::forward<Args>(args)...);
  }
}

namespace base_internal {

// call_once for the lowest layers: the thread is kept from cooperative rescheduling meanwhile.
template <typename Callable, typename... Args>
void LowLevelCallOnce(once_flag* flag, Callable&& fn, Args&&... args) {
  std::atomic<uint32_t>* once = ControlWord(flag);
  if (once->load(std::memory_order_acquire) != kOnceDone) {
    CallOnceImpl(once, kKernelOnly, std::forward<Callable>(fn), std::forward<Args>(args)...);
  }
}

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_CALL_ONCE_H_
