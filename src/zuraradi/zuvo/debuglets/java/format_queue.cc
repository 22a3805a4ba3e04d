#include "zuraradi/zuvo/debuglets/java/format_queue.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/statistician.h"
#include "zuraradi/zuvo/debuglets/java/stopwatch.h"

namespace zuraradi::zuvo {

FormatQueue::~FormatQueue() {
  core::MutexLock lock(&mu_);
  if (!entries_.empty()) LOG(WARNING) << "Pending breakpoint hit reports are abandoned";
}

void FormatQueue::Subscription::Cancel() {
  if (queue_ == nullptr) return;
  std::shared_ptr<Observer> observer;
  {
    core::MutexLock lock(&queue_->observers_mu_);
    observer = std::move(*entry_);
    queue_->observers_.erase(entry_);
  }
  queue_ = nullptr;
  if (observer->caller.load() == std::this_thread::get_id()) {
    // Called from its own callback, whose caller holds the observer's mutex.
    observer->cancelled = true;
    return;
  }
  // Waits for a call in progress on another thread.
  core::MutexLock lock(&observer->mu);
  observer->cancelled = true;
}

std::unique_ptr<FormatQueue::Subscription> FormatQueue::Subscribe(
    std::function<void()> on_enqueued) {
  core::MutexLock lock(&observers_mu_);
  auto entry =
      observers_.insert(observers_.end(), std::make_shared<Observer>(std::move(on_enqueued)));
  return std::unique_ptr<Subscription>(new Subscription(this, entry));
}

void FormatQueue::Enqueue(std::unique_ptr<BreakpointModel> breakpoint,
                          std::unique_ptr<CaptureDataCollector> collector,
                          std::function<void()> deferred) {
  if (breakpoint == nullptr) return;
  bool notify = true;
  size_t waiting = 0;
  {
    core::MutexLock lock(&mu_);
    Entry* queued = nullptr;
    for (Entry& entry : entries_) {
      if (entry.breakpoint->id == breakpoint->id) queued = &entry;
    }
    if (queued != nullptr) {
      if (queued->breakpoint->is_final_state) {
        notify = false;  // the final record stays; the new hit is dropped
      } else {
        // Swapped, so that the older record and collector are destroyed outside the lock.
        std::swap(queued->breakpoint, breakpoint);
        std::swap(queued->collector, collector);
        std::swap(queued->deferred, deferred);
        notify = false;
      }
    } else if (entries_.size() < kMaxSize || breakpoint->is_final_state) {
      entries_.push_back(Entry{std::move(breakpoint), std::move(collector), std::move(deferred)});
      deferred = nullptr;  // the entry runs it
    } else {
      waiting = entries_.size();
    }
  }
  if (breakpoint != nullptr && waiting > 0) {
    LOG(WARNING) << "Update of breakpoint " << breakpoint->id << " dropped: " << waiting
                 << " updates wait to be sent";
  }
  // The dropped record and collector, if any, go here, outside the lock; so does the work it
  // deferred, which no one else would run.
  if (deferred) deferred();
  if (notify) Notify();
}

void FormatQueue::Notify() {
  std::vector<std::shared_ptr<Observer>> observers;
  {
    core::MutexLock lock(&observers_mu_);
    observers.assign(observers_.begin(), observers_.end());
  }
  for (const std::shared_ptr<Observer>& observer : observers) {
    // An enqueue from inside the observer's own call does not call it again.
    if (observer->caller.load() == std::this_thread::get_id()) continue;
    core::MutexLock lock(&observer->mu);
    if (observer->cancelled) continue;
    observer->caller.store(std::this_thread::get_id());
    observer->on_enqueued();
    observer->caller.store(std::thread::id());
  }
}

std::unique_ptr<BreakpointModel> FormatQueue::FormatAndPop() {
  Stopwatch stopwatch;
  std::unique_ptr<BreakpointModel> breakpoint;
  {
    // Formatting holds the lock: a hit thread that queues meanwhile waits for it.
    core::MutexLock lock(&mu_);
    if (!entries_.empty()) {
      Entry entry = std::move(entries_.front());
      entries_.pop_front();
      if (entry.deferred) entry.deferred();
      breakpoint = std::move(entry.breakpoint);
      if (entry.collector != nullptr) {
        entry.collector->Format(breakpoint.get());
        entry.collector->ReleaseRefs();
      }
      const size_t named =
          std::min(breakpoint->evaluated_expressions.size(), breakpoint->expressions.size());
      for (size_t i = 0; i < named; ++i) {
        breakpoint->evaluated_expressions[i]->name = breakpoint->expressions[i];
      }
    }
  }
  if (statFormattingTime != nullptr) {
    statFormattingTime->add(static_cast<double>(stopwatch.GetElapsedMicros()));
  }
  return breakpoint;
}

void FormatQueue::RemoveAll() {
  core::MutexLock lock(&mu_);
  for (Entry& entry : entries_) {
    if (entry.deferred) entry.deferred();
    if (entry.collector != nullptr) entry.collector->ReleaseRefs();
  }
  entries_.clear();
}

size_t FormatQueue::size() const {
  core::MutexLock lock(&mu_);
  return entries_.size();
}

}  // namespace zuraradi::zuvo
