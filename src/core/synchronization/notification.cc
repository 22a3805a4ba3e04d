/*
 * Sets the flag under the mutex, since it is that mutex's unlock which makes blocked LockWhen
 * waiters test it again.
 */
#include "core/synchronization/notification.h"

namespace core {

Notification::~Notification() { MutexLock l(&mutex_); }

void Notification::Notify() {
  MutexLock l(&mutex_);
  notified_.store(true, std::memory_order_release);
}

void Notification::WaitForNotification() const {
  if (HasBeenNotified()) return;
  mutex_.LockWhen(Condition(&HasBeenNotifiedInternal, &notified_));
  mutex_.Unlock();
}

}  // namespace core
