// PermanentEvent: a waitable that, once notified, stays notified. Every select waiting on it
// completes with its case when it is notified; a select started later completes at once.
//
// `lock` (a spin lock) guards `notified_` and `waiters_`; a waiter's selector mutex is taken under
// it. The destructor takes the lock, so that it waits for an operation in progress, and releases it
// (a spin lock left held would leave the thread's rescheduling-disabled depth raised).
// Thread-safe; allocates nothing.
#ifndef THREAD_FIBER_PERMANENT_EVENT_H_
#define THREAD_FIBER_PERMANENT_EVENT_H_

#include <atomic>

#include "core/base/internal/spinlock.h"
#include "thread/fiber/select.h"

namespace thread {

class PermanentEvent : public internal::Selectable {
 public:
  PermanentEvent() = default;
  PermanentEvent(const PermanentEvent&) = delete;
  PermanentEvent& operator=(const PermanentEvent&) = delete;
  ~PermanentEvent() override;

  // Marks the event notified and completes every waiting case.
  void Notify();

  // Whether Notify has been called. Lock-free.
  bool HasBeenNotified() const { return notified_.load(std::memory_order_acquire); }

  // The case that waits for the notification.
  Case NotifiedCase() {
    Case c;
    c.selectable = this;
    return c;
  }

  bool Handle(internal::CaseState* s, bool may_register) override;
  void Unregister(internal::CaseState* s) override;

 private:
  core::base_internal::SpinLock lock_;
  std::atomic<bool> notified_{false};
  internal::WaiterList waiters_;
};

}  // namespace thread

#endif  // THREAD_FIBER_PERMANENT_EVENT_H_
