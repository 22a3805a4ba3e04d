// Scheduler: callbacks that run at or after a wall-clock second. It has no thread of its own:
// whoever owns it calls Process, which runs every callback that has come due. A callback is a
// member function of an object held through a weak pointer, so a queued callback never keeps its
// object alive; once the object is gone the callback does nothing.
//
// A callback is named by the pair (due time, id); ids count up from 1 for each scheduler.
// Callbacks with the same due time run in the order they were scheduled. Any thread may Schedule
// and Cancel; Process runs callbacks with the mutex released, so a callback may schedule or cancel
// callbacks of the same scheduler and take locks of its own. A callback runs at most once.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_SCHEDULER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_SCHEDULER_H_

#include <time.h>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/synchronization/mutex.h"

namespace zuraradi::zuvo {

// Parametrised by the argument types of the callbacks; only the argument-less form exists.
template <typename... Args>
class Scheduler;

template <>
class Scheduler<> {
 public:
  using Clock = std::function<time_t()>;
  // (due time, id) of a queued callback.
  using Id = std::pair<time_t, int>;

  // Seconds since the epoch.
  static time_t DefaultClock() { return time(nullptr); }

  explicit Scheduler(Clock clock = DefaultClock) : clock_(std::move(clock)) {}
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Destroys the queued callbacks without running them.
  ~Scheduler() = default;

  // Queues a call of `fn` on `object` for `due` or later; the call does nothing when the object
  // has been destroyed by then.
  template <typename T>
  Id Schedule(time_t due, std::weak_ptr<T> object, void (T::*fn)()) {
    Callback callback = [object = std::move(object), fn]() {
      if (std::shared_ptr<T> alive = object.lock()) (alive.get()->*fn)();
    };
    core::MutexLock lock(&mu_);
    const int id = ++last_id_;
    // After every entry with the same due time, so that equal due times keep their order.
    queue_.insert(queue_.upper_bound(due), {due, {id, std::move(callback)}});
    return {due, id};
  }

  // Removes a queued callback without running it; false when `id` is not queued (already run,
  // cancelled or never issued).
  bool Cancel(const Id& id) {
    Callback dropped;  // destroyed after the lock is released
    {
      core::MutexLock lock(&mu_);
      auto [begin, end] = queue_.equal_range(id.first);
      for (auto it = begin; it != end; ++it) {
        if (it->second.first != id.second) continue;
        dropped = std::move(it->second.second);
        queue_.erase(it);
        return true;
      }
    }
    return false;
  }

  // The clock's present time.
  time_t Now() const { return clock_(); }

  // Runs every callback due at the clock's present time, in due-time order. Callbacks that these
  // schedule for now or earlier wait for the next call.
  void Process() {
    const time_t now = clock_();
    std::vector<Callback> due;
    {
      core::MutexLock lock(&mu_);
      while (!queue_.empty() && queue_.begin()->first <= now) {
        due.push_back(std::move(queue_.begin()->second.second));
        queue_.erase(queue_.begin());
      }
    }
    for (Callback& callback : due) callback();
  }

 private:
  using Callback = std::function<void()>;

  int last_id_ = 0;  // guarded by mu_
  const Clock clock_;
  core::Mutex mu_;
  std::multimap<time_t, std::pair<int, Callback>> queue_;  // guarded by mu_
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_SCHEDULER_H_
