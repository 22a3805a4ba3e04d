// Notification: a one-shot event. It starts not notified; Notify makes it notified for good,
// and waiting threads return once it is. Notifying twice is not detected. A waiter may destroy
// the notification as soon as its wait returns.
//
// Built on a Mutex and an atomic flag: HasBeenNotified is one acquire load, and a wait is a
// Mutex::LockWhen on the flag. Thread-safe; allocates nothing.
#ifndef CORE_SYNCHRONIZATION_NOTIFICATION_H_
#define CORE_SYNCHRONIZATION_NOTIFICATION_H_

#include <atomic>

#include "core/synchronization/mutex.h"

namespace core {

class Notification {
 public:
  constexpr Notification() : notified_(false) {}

  // A waiter may destroy the notification as soon as it sees the flag, while the notifying
  // thread is still releasing the mutex; taking the mutex here waits for that release.
  ~Notification();

  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Whether Notify has been called; what happened before Notify is visible when true.
  bool HasBeenNotified() const { return notified_.load(std::memory_order_acquire); }

  // Blocks until notified.
  void WaitForNotification() const;

  // Marks the notification and wakes the waiters.
  void Notify();

 private:
  static bool HasBeenNotifiedInternal(const std::atomic<bool>* notified) {
    return notified->load(std::memory_order_acquire);
  }

  mutable Mutex mutex_;
  std::atomic<bool> notified_;
};

}  // namespace core

#endif  // CORE_SYNCHRONIZATION_NOTIFICATION_H_
