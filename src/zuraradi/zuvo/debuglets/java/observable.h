// Observable: a list of subscribers called with a type name and a JNI signature each time a class
// is prepared. Subscribing returns a handle that names the subscriber's place in the list;
// unsubscribing with it removes the subscriber.
//
// Any thread may subscribe, unsubscribe and fire at once. The mutex guards only the list: Fire
// calls copies of the subscribers with it released, so a subscriber may subscribe or unsubscribe
// while being called, and one that has just been unsubscribed may still be called once by a Fire
// that started before.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_OBSERVABLE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_OBSERVABLE_H_

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/synchronization/mutex.h"

namespace zuraradi::zuvo {

class Observable {
 public:
  using Callback = std::function<void(const std::string& type_name, const std::string& signature)>;

  // A subscriber's place in the list; opaque to the subscriber.
  struct Subscription {
    std::list<Callback>::iterator position;
  };
  using Handle = std::unique_ptr<Subscription>;

  Observable() = default;
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // Appends `callback` to the subscribers.
  Handle Subscribe(Callback callback) {
    core::MutexLock lock(&mu_);
    subscribers_.push_back(std::move(callback));
    return std::make_unique<Subscription>(Subscription{std::prev(subscribers_.end())});
  }

  // Removes the subscriber of `handle`; a null handle does nothing.
  void Unsubscribe(Handle handle) {
    if (handle == nullptr) return;
    core::MutexLock lock(&mu_);
    subscribers_.erase(handle->position);
  }

  // Calls every subscriber, in subscription order.
  void Fire(const std::string& type_name, const std::string& signature) {
    std::vector<Callback> copies;
    {
      core::MutexLock lock(&mu_);
      copies.assign(subscribers_.begin(), subscribers_.end());
    }
    for (const Callback& callback : copies) callback(type_name, signature);
  }

 private:
  core::Mutex mu_;
  std::list<Callback> subscribers_;  // guarded by mu_
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_OBSERVABLE_H_
