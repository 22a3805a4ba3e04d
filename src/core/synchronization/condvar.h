// CondVar: the condition variable that goes with core::Mutex.
//
// Like the mutex it is one pointer-sized word, and its waiters are the same per-thread queue
// records:
//   bit 0 (0x1)   kCvQueueLock  spin lock guarding the waiter list
//   bit 1 (0x2)   kCvTraced     events are traced (never set in this system)
//   bits 2..63    the last waiter's record (the list's head; head->next is the oldest), or 0
// The list is circular and appended at the head. A waiter is queued while the mutex is still held,
// before it is released, so a signal sent by the next holder is never lost. A signalled waiter
// without a time-out is moved straight onto the mutex's queue when the mutex is held, so it wakes
// only when it can take the lock; a timed waiter is woken directly, so that it can observe its own
// time-out. A signal with no waiters is not remembered.
//
// Thread-safe; allocates nothing. Wait may wake spuriously: callers re-check their predicate.
#ifndef CORE_SYNCHRONIZATION_CONDVAR_H_
#define CORE_SYNCHRONIZATION_CONDVAR_H_

#include <atomic>
#include <cstdint>

#include "core/base/internal/thread_identity.h"
#include "core/synchronization/internal/kernel_timeout.h"
#include "core/synchronization/internal/mutex_internal.h"
#include "core/synchronization/mutex.h"
#include "core/time/duration.h"
#include "core/time/time.h"

namespace core {

class CondVar {
 public:
  constexpr CondVar() : cv_(0) {}
  ~CondVar();

  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // With `mu` held (shared or exclusive): releases it, waits to be signalled, and returns holding
  // it again in the same mode.
  void Wait(Mutex* mu);
  // As Wait, giving up after `timeout` (or at `deadline`). Returns true when the time-out expired,
  // false when signalled; `mu` is held again on return in every case.
  bool WaitWithTimeout(Mutex* mu, Duration timeout);
  bool WaitWithDeadline(Mutex* mu, Time deadline);

  // Wakes the oldest waiter, if any.
  void Signal();
  // Wakes every waiter.
  void SignalAll();

  // The word, for tests.
  intptr_t WordForTesting() const { return cv_.load(std::memory_order_relaxed); }

 private:
  friend void synchronization_internal::CondVarEnqueue(SynchWaitParams* waitp);

  static constexpr intptr_t kCvQueueLock = 0x0001;
  static constexpr intptr_t kCvTraced = 0x0002;
  static constexpr intptr_t kCvLowMask = kCvQueueLock | kCvTraced;

  // Returns true when the time-out expired, false when signalled.
  bool WaitCommon(Mutex* mutex, synchronization_internal::KernelTimeout t);
  // Takes a timed-out waiter off the list, if it is still there.
  void Remove(base_internal::PerThreadSynch* s);
  // Wakes one waiter taken off the list.
  static void Wakeup(base_internal::PerThreadSynch* w);
  // Takes the queue lock; returns the word as it was (without the lock bit).
  intptr_t LockQueue();

  std::atomic<intptr_t> cv_;
};

}  // namespace core

#endif  // CORE_SYNCHRONIZATION_CONDVAR_H_
