#include "thread/fiber/permanent_event.h"

namespace thread {

namespace {

// Completes `s` unless its select is decided; whether this call completed it.
bool CompleteIfUndecided(internal::CaseState* s) {
  internal::Selector* sel = s->sel;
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

}  // namespace

PermanentEvent::~PermanentEvent() {
  // Waits for an operation in progress. The lock is released again: held, it would keep the
  // rescheduling-disabled depth it raised on this thread for good.
  core::base_internal::SpinLockHolder hold(&lock_);
}

bool PermanentEvent::Handle(internal::CaseState* s, bool may_register) {
  core::base_internal::SpinLockHolder hold(&lock_);
  if (notified_.load(std::memory_order_relaxed)) return CompleteIfUndecided(s);
  if (may_register) waiters_.Append(s);
  return false;
}

void PermanentEvent::Unregister(internal::CaseState* s) {
  core::base_internal::SpinLockHolder hold(&lock_);
  if (!notified_.load(std::memory_order_relaxed)) waiters_.Remove(s);
}

void PermanentEvent::Notify() {
  core::base_internal::SpinLockHolder hold(&lock_);
  notified_.store(true, std::memory_order_release);
  // Each waiter leaves the list before its select is completed: once completed, the select may
  // return and its case state (on the waiter's stack) be gone.
  while (!waiters_.empty()) {
    internal::CaseState* s = waiters_.head;
    waiters_.Remove(s);
    CompleteIfUndecided(s);
  }
}

}  // namespace thread
