// FutexWaiter: the kernel-level per-thread semaphore behind the semaphore hooks.
//
// It lives in the `waiter_state` storage of a thread's identity; its 32-bit futex word (the first
// bytes of that storage) counts pending wake-ups. Any thread may Post (add one wake-up) or Poke
// (wake the owner without a wake-up); only the owning thread Waits, consuming one wake-up.
// Changes of the word are atomic; nothing here allocates or takes a lock.
//
// WaiterBase holds the idle detection shared by waiters: a thread that has been waiting for more
// than kIdlePeriods ticks of the ticker thread declares itself idle once per wait.
#ifndef CORE_SYNCHRONIZATION_INTERNAL_FUTEX_WAITER_H_
#define CORE_SYNCHRONIZATION_INTERNAL_FUTEX_WAITER_H_

#include <atomic>
#include <cstdint>

#include "core/base/internal/thread_identity.h"
#include "core/synchronization/internal/kernel_timeout.h"

namespace core {
namespace synchronization_internal {

class WaiterBase {
 public:
  // A wait longer than this many ticks makes the thread idle.
  static constexpr int kIdlePeriods = 60;

  // For the calling thread, which has an identity and is waiting: declares it idle (and tells
  // the allocator) when it has waited more than kIdlePeriods ticks and is not idle yet.
  static void MaybeBecomeIdle();
};

class FutexWaiter : public WaiterBase {
 public:
  FutexWaiter() : futex_(0) {}
  FutexWaiter(const FutexWaiter&) = delete;
  FutexWaiter& operator=(const FutexWaiter&) = delete;

  // The waiter kept in `identity`'s waiter state.
  static FutexWaiter* GetWaiter(base_internal::ThreadIdentity* identity);

  // Consumes one wake-up, waiting for it until `t`; true when one was consumed, false when the
  // time-out expired first. Interruptions and spurious wake-ups only restart the wait.
  bool Wait(KernelTimeout t);
  // Delivers one wake-up and wakes the owner if it sleeps.
  void Post();
  // Wakes the owner without delivering a wake-up, so that it re-checks its idle state.
  void Poke();

  // Pending wake-ups, for tests.
  int32_t PendingForTesting() const { return futex_.load(std::memory_order_relaxed); }

 private:
  // One kernel wait while the word holds `value`: 0, or the negated error number.
  int WaitUntil(int32_t value, KernelTimeout t);
  void WakeOne();

  std::atomic<int32_t> futex_;
};

}  // namespace synchronization_internal
}  // namespace core

#endif  // CORE_SYNCHRONIZATION_INTERNAL_FUTEX_WAITER_H_
