// OrderedScheduler: the scheduler of fibre domains. It keeps one run queue and hands its slots to
// the queue's head; a root scheduler takes newly runnable schedulables at the tail (first in,
// first out), a child scheduler at the head (last in, first out). A running schedulable that yields
// while others wait goes to the tail in both orderings.
//
// Invariant: idle slots + running == num_slots(); runnable counts the schedulables that are queued
// or running in a slot. All queue state is touched only inside the combining lock, so Wake,
// ScheduleManaged and StopRunning may be called from any thread at once. Idle slots sit on a stack
// that needs no heap storage for a single slot. Nothing allocates after construction.
#ifndef THREAD_FIBER_ORDERED_SCHEDULER_H_
#define THREAD_FIBER_ORDERED_SCHEDULER_H_

#include <cstdint>

#include "core/container/inlined_vector.h"
#include "thread/combiner_lock.h"
#include "thread/scheduling/domain.h"
#include "thread/scheduling/scheduler.h"

namespace thread {

enum class Ordering : int32_t {
  FIFO = 0,
  LIFO = 1,
};

class OrderedScheduler : public base::scheduling::Scheduler {
 public:
  using Schedulable = base::scheduling::Schedulable;
  using Slot = base::scheduling::Slot;

  // A root scheduler of `domain`, with the domain's concurrency as its slot count.
  OrderedScheduler(Ordering ordering, base::scheduling::Domain* domain);
  // A child of `parent` with `num_slots` slots.
  OrderedScheduler(Ordering ordering, base::scheduling::Scheduler* parent, int num_slots);
  ~OrderedScheduler() override;

  Slot Wake(Schedulable* s) override;
  Schedulable* ScheduleManaged(Slot slot, Schedulable* prev, bool prev_runnable) override;
  bool StopRunning(Slot slot, Schedulable* prev, bool prev_runnable) override;

  Ordering ordering() const { return ordering_; }

 private:
  void FillIdleSlots();
  void Append(Schedulable* s);
  Schedulable* PopHead();
  // prev left its slot without staying runnable: the head takes the slot when one is queued
  // beyond the running ones (returned), else the slot goes idle (null).
  Schedulable* GiveUpSlot(Slot slot);

  Slot WakeLocked(Schedulable* s);
  Schedulable* ScheduleManagedLocked(Slot slot, Schedulable* prev, bool prev_runnable);
  bool StopRunningLocked(Slot slot, Schedulable* prev, bool prev_runnable);

  internal::CombinerLock lock_;
  Ordering ordering_;
  int32_t running_ = 0;
  int32_t runnable_ = 0;
  Schedulable* head_ = nullptr;
  Schedulable* tail_ = nullptr;
  core::InlinedVector<Slot, 1> idle_slots_;
};

// The root scheduler of a domain (first in, first out).
OrderedScheduler* NewRootFIFOScheduler(base::scheduling::Domain* domain);
// A child scheduler (last in, first out) with `num_slots` slots of `parent`.
OrderedScheduler* NewChildLIFOScheduler(base::scheduling::Scheduler* parent, int num_slots);

}  // namespace thread

#endif  // THREAD_FIBER_ORDERED_SCHEDULER_H_
