// Scheduler: decides which schedulable runs in which of its slots. Schedulers form a tree under a
// domain's one root scheduler; a child scheduler runs in slots of its parent.
//
// A scheduler is reference counted: one reference for its creator (dropped by Orphan), one per
// schedulable made through NewManagedSchedulable and one per child. When the last goes, deletion
// is deferred through Downcalls::RunWhenSchedulingAllowed, so that a scheduler is never deleted
// while a downcall on the same thread still walks it.
//
// Wake, ScheduleManaged and StopRunning are called without any lock held by the framework; each
// scheduler serialises them itself. Callers of Downcalls rely on these contracts:
//   Wake(s): enqueue the newly runnable s; return a slot of this scheduler that must now be woken
//     in the parent (it had an idle slot and fewer slots in use than num_slots()), or NullSlot.
//   ScheduleManaged(slot, prev, prev_runnable): what runs next in the slot: prev, another queued
//     schedulable, or null when the slot falls idle (the scheduler keeps it idle). prev may be null.
//   StopRunning(slot, prev, prev_runnable): take prev out of the slot; whether the slot stays used.
#ifndef THREAD_SCHEDULING_SCHEDULER_H_
#define THREAD_SCHEDULING_SCHEDULER_H_

#include <atomic>
#include <cstdint>

#include "thread/scheduling/schedulable.h"

namespace base {
namespace scheduling {

class Domain;

class Scheduler {
 public:
  // A root scheduler with the domain's concurrency as its slot count; registers with the domain.
  explicit Scheduler(Domain* domain);
  // A child of `parent` with `num_slots` slots, at most the parent's.
  Scheduler(Scheduler* parent, int num_slots);

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A new schedulable managed by this scheduler (holds a reference on it).
  virtual Schedulable* NewManagedSchedulable(Schedulable::Type type);
  virtual ~Scheduler();
  virtual Slot Wake(Schedulable* s) = 0;
  virtual Schedulable* ScheduleManaged(Slot slot, Schedulable* prev, bool prev_runnable) = 0;
  virtual bool StopRunning(Slot slot, Schedulable* prev, bool prev_runnable) = 0;
  // Frees a schedulable made by NewManagedSchedulable and drops its reference.
  virtual void DeleteManagedSchedulable(Schedulable* s);
  // Called by Orphan.
  virtual void NotifyOrphaned() {}

  Domain* domain() const { return domain_; }
  Scheduler* parent() const { return parent_; }
  int depth() const { return depth_; }
  int num_slots() const { return num_slots_; }
  bool orphaned() const { return orphaned_; }
  int32_t ReferenceCountForTesting() const { return refs_.load(std::memory_order_relaxed); }

  // The creator gives up its reference.
  void Orphan();
  // Deletes the scheduler once scheduling allows, whatever its references.
  void Release();

  // A slot in which this scheduler's schedulables run: from the parent for a child, free-standing
  // for a root scheduler.
  Slot NewManagingSlot();
  void DeleteManagingSlot(Slot slot);

 protected:
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops a reference; the last one defers the deletion.
  void Unref();

 private:
  static void DeleteScheduler(void* scheduler);

  Domain* domain_;
  Scheduler* parent_;
  int32_t depth_;
  int32_t num_slots_;
  std::atomic<int32_t> refs_{1};
  bool orphaned_ = false;
};

}  // namespace scheduling
}  // namespace base

#endif  // THREAD_SCHEDULING_SCHEDULER_H_
