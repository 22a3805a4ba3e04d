// FiberEvent: the cancelled and finished events of a fibre. Like a permanent event it stays
// notified once notified: every select waiting on it completes, and a later select completes at
// once. Notify takes each waiter off the list before it completes the waiter's select, so that
// nothing touches a waiter's case state once its select may have returned.
//
// `lock_` (a spin lock) guards `notified_` and `waiters_`; a waiter's selector mutex is taken
// under it. Thread-safe; allocates nothing.
#ifndef THREAD_FIBER_INTERNAL_FIBER_EVENT_H_
#define THREAD_FIBER_INTERNAL_FIBER_EVENT_H_

#include <atomic>

#include "core/base/internal/spinlock.h"
#include "thread/fiber/select.h"

namespace thread {
namespace internal {

class FiberEvent : public Selectable {
 public:
  FiberEvent() = default;
  FiberEvent(const FiberEvent&) = delete;
  FiberEvent& operator=(const FiberEvent&) = delete;
  // Waits for a Notify in progress.
  ~FiberEvent() override { lock_.Lock(); }

  void Notify() {
    core::base_internal::SpinLockHolder hold(&lock_);
    notified_.store(true, std::memory_order_release);
    while (!waiters_.empty()) {
      CaseState* s = waiters_.head;
      waiters_.Remove(s);
      CompleteIfUndecided(s);
    }
  }

  bool HasBeenNotified() const { return notified_.load(std::memory_order_acquire); }

  Case NotifiedCase() {
    Case c;
    c.selectable = this;
    c.ok = nullptr;
    return c;
  }

  bool Handle(CaseState* s, bool may_register) override {
    core::base_internal::SpinLockHolder hold(&lock_);
    if (notified_.load(std::memory_order_relaxed)) return CompleteIfUndecided(s);
    if (may_register) waiters_.Append(s);
    return false;
  }

  void Unregister(CaseState* s) override {
    core::base_internal::SpinLockHolder hold(&lock_);
    waiters_.Remove(s);
  }

 private:
  // Completes `s` unless its select is decided already; whether this call completed it. `s` is
  // not touched once its selector's mutex is released.
  static bool CompleteIfUndecided(CaseState* s) {
    Selector* sel = s->sel;
    sel->mu.Lock();
    if (sel->picked != -1) {
      sel->mu.Unlock();
      return false;
    }
    sel->picked = s->index;
    sel->cv.Signal();
    sel->mu.Unlock();
    return true;
  }

  core::base_internal::SpinLock lock_;
  std::atomic<bool> notified_{false};
  WaiterList waiters_;
};

}  // namespace internal
}  // namespace thread

#endif  // THREAD_FIBER_INTERNAL_FIBER_EVENT_H_
