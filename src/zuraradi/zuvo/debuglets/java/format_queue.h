// FormatQueue: the breakpoint hits waiting for the transmission thread to format and send them,
// one per breakpoint id. A newer hit of a queued breakpoint replaces the queued one, unless that
// one is final: a final record is never replaced. A hit of a breakpoint not queued yet is dropped
// (with a warning) when kMaxSize entries wait, unless it is final: a final record is the
// breakpoint's last word and there is one per breakpoint, so it is always kept. Each enqueue that
// adds an entry, or drops one for want of room, notifies the subscribers, which wakes the
// transmission thread.
//
// Any thread may enqueue; the transmission thread pops. The queue's mutex guards the entries; a
// separate observer mutex guards the list of subscribers. Notifying copies that list and calls
// the subscribers outside both locks, so a subscriber may subscribe or cancel (itself included)
// while it is called; each subscriber's own mutex, held across its calls, makes sure that a
// cancelled subscriber is never called again once Cancel returns (Cancel on another thread waits
// for a call in progress).
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_FORMAT_QUEUE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_FORMAT_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <utility>

#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/capture_data_collector.h"

namespace zuraradi::zuvo {

class FormatQueue {
 public:
  static constexpr size_t kMaxSize = 100;

  struct Observer;

  // A subscriber's place; destroying it cancels it.
  class Subscription {
   public:
    ~Subscription() { Cancel(); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // After it returns the callback is not called again. May be called from the callback itself.
    void Cancel();

   private:
    friend class FormatQueue;
    Subscription(FormatQueue* queue, std::list<std::shared_ptr<Observer>>::iterator entry)
        : queue_(queue), entry_(entry) {}

    FormatQueue* queue_;  // null once cancelled
    std::list<std::shared_ptr<Observer>>::iterator entry_;
  };

  FormatQueue() = default;
  FormatQueue(const FormatQueue&) = delete;
  FormatQueue& operator=(const FormatQueue&) = delete;
  // Subscriptions must be cancelled or destroyed before the queue. Logs a warning when entries
  // are still queued (their collectors should have been emptied by RemoveAll while the JVM lived).
  ~FormatQueue();

  // Queues a hit of `breakpoint` with what it captured (`collector`, may be null) and `deferred`
  // (may be empty): work its hitting thread leaves to the transmission thread, which runs it
  // under the queue's lock when it takes the record, before formatting it. A record that is not
  // kept has its deferred work run at once, on the calling thread. A null `breakpoint` does
  // nothing. See the header comment for replacement, dropping and notification.
  void Enqueue(std::unique_ptr<BreakpointModel> breakpoint,
               std::unique_ptr<CaptureDataCollector> collector,
               std::function<void()> deferred = nullptr);
  // The oldest record, after its deferred work ran, formatted by its collector under the queue's
  // lock, its watched values named by its expressions; null when the queue is empty. Every call
  // adds its duration to statFormattingTime.
  std::unique_ptr<BreakpointModel> FormatAndPop();
  // Drops every entry, after its deferred work ran and its collector released its Java
  // references.
  void RemoveAll();
  size_t size() const;

  // Calls `on_enqueued` after each notifying enqueue, outside the queue's lock.
  std::unique_ptr<Subscription> Subscribe(std::function<void()> on_enqueued);

  // One subscriber: its callback, called under `mu`, and whether it was cancelled.
  struct Observer {
    explicit Observer(std::function<void()> callback) : on_enqueued(std::move(callback)) {}
    const std::function<void()> on_enqueued;
    core::Mutex mu;
    bool cancelled = false;                 // guarded by mu
    std::atomic<std::thread::id> caller{};  // the thread calling on_enqueued, if any
  };

 private:
  struct Entry {
    std::unique_ptr<BreakpointModel> breakpoint;
    std::unique_ptr<CaptureDataCollector> collector;
    std::function<void()> deferred;  // run once, under mu_, when the entry leaves the queue
  };

  void Notify();

  mutable core::Mutex mu_;
  std::deque<Entry> entries_;  // guarded by mu_, oldest first
  core::Mutex observers_mu_;
  std::list<std::shared_ptr<Observer>> observers_;  // guarded by observers_mu_
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_FORMAT_QUEUE_H_
