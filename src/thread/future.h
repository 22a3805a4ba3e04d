// thread::Future<T>: a one-shot value handed from one thread to others. A Promise sets it once;
// any number of threads may test readiness or wait for it. Thread-safe.
#ifndef THREAD_FUTURE_H_
#define THREAD_FUTURE_H_

#include <memory>
#include <optional>
#include <utility>

#include "core/base/internal/raw_logging.h"
#include "core/synchronization/notification.h"

namespace thread {

namespace internal {
template <typename T>
struct FutureState {
  core::Notification ready;
  std::optional<T> value;  // written once, before `ready` is notified
};
}  // namespace internal

template <typename T>
class Future {
 public:
  bool ready() const { return state_->ready.HasBeenNotified(); }
  // Blocks until the value is set and returns it.
  const T& Get() const {
    state_->ready.WaitForNotification();
    return *state_->value;
  }

 private:
  template <typename U>
  friend class Promise;
  explicit Future(std::shared_ptr<internal::FutureState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::FutureState<T>> state_;
};

template <typename T>
class Promise {
 public:
  Promise() : state_(std::make_shared<internal::FutureState<T>>()) {}
  Future<T> GetFuture() const { return Future<T>(state_); }
  // Sets the value; a second call is fatal.
  void Set(T value) {
    RAW_CHECK(!state_->ready.HasBeenNotified(), "Future value set twice");
    state_->value.emplace(std::move(value));
    state_->ready.Notify();
  }

 private:
  std::shared_ptr<internal::FutureState<T>> state_;
};

}  // namespace thread

#endif  // THREAD_FUTURE_H_
