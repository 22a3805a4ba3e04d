// ManagedQueue: a named executor on a ThreadManager.
//
// Options bound how many of the queue's closures may be in the manager's pools at once
// (max_running) and how many the queue holds back beyond that (max_queued), and give each closure
// a watchdog timeout in seconds. With the default options (all unlimited) closures go straight to
// a pool. The queue's shared state (its Rep) outlives the handle until every closure of the queue
// has run. Thread-safe.
#ifndef THREAD_MANAGED_QUEUE_H_
#define THREAD_MANAGED_QUEUE_H_

#include <climits>
#include <cstdint>

#include "thread/executor.h"

namespace thread {

struct ManagedQueueOptions {
  int32_t max_running = INT_MAX;
  int32_t max_queued = INT_MAX;
  int32_t watchdog_timeout_s = INT_MAX;
};

class ManagedQueue : public Executor {
 public:
  class Rep;

  explicit ManagedQueue(Rep* rep) : rep_(rep) {}
  // Drops the handle; the queue's pending closures still run.
  ~ManagedQueue() override;

  // Waits while the queue is full.
  void Add(Closure* c) override;
  void Schedule(Callable fn) override;
  // False, dropping `fn`, when the queue is full.
  bool TrySchedule(Callable fn) override;
  // True only when `fn` can go to a pool at once (always for an unlimited queue).
  bool ScheduleIfReadyToRun(Callable fn) override;
  void ScheduleAfterForMigration(core::Duration d, Callable fn) override;
  void ScheduleAt(core::Time t, Callable fn) override;
  // An estimate of the queue's closures not yet started.
  size_t num_pending_closures() const override;

  Rep* rep() const { return rep_; }

 private:
  Rep* rep_;
};

}  // namespace thread

#endif  // THREAD_MANAGED_QUEUE_H_
