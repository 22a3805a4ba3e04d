/*
 * Manages the lifetime of schedulers and the schedulables they own through one reference count.
 * Each managed schedulable and each child holds a reference, and the last Unref hands the deletion
 * to Downcalls, which may postpone it. Deleting a child drops its reference on the parent, so a
 * whole branch can go, child first.
 */
#include "thread/scheduling/scheduler.h"

#include <new>

#include "core/log/check.h"
#include "thread/scheduling/domain.h"
#include "thread/scheduling/downcalls.h"

namespace base {
namespace scheduling {

Scheduler::Scheduler(Domain* domain)
    : domain_(domain), parent_(nullptr), depth_(0), num_slots_(domain->concurrency()) {
  domain->set_root_scheduler(this);
}

Scheduler::Scheduler(Scheduler* parent, int num_slots)
    : domain_(parent->domain()), parent_(parent), depth_(parent->depth() + 1),
      num_slots_(num_slots) {
  CHECK(parent->num_slots() >= num_slots_);
  parent->Ref();
}

Scheduler::~Scheduler() {
  if (parent_ != nullptr) parent_->Unref();
}

void Scheduler::DeleteScheduler(void* scheduler) {
  if (scheduler != nullptr) delete static_cast<Scheduler*>(scheduler);
}

void Scheduler::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Downcalls::RunWhenSchedulingAllowed(&DeleteScheduler, this);
  }
}

void Scheduler::Orphan() {
  orphaned_ = true;
  // Must precede Unref, which may delete this object at once.
  NotifyOrphaned();
  Unref();
}

void Scheduler::Release() { Downcalls::RunWhenSchedulingAllowed(&DeleteScheduler, this); }

Schedulable* Scheduler::NewManagedSchedulable(Schedulable::Type type) {
  Ref();
  return new Schedulable(this, type);
}

void Scheduler::DeleteManagedSchedulable(Schedulable* s) {
  delete s;
  // Last, because the scheduler may be gone when it returns.
  Unref();
}

Slot Scheduler::NewManagingSlot() {
  // A child's slot belongs to the parent and holds a reference on it. A root slot has a null
  // scheduler, which is how ScheduleNext knows where to stop climbing.
  Schedulable* slot = parent_ != nullptr ? parent_->NewManagedSchedulable(Schedulable::kSlot)
                                         : new Schedulable(nullptr, Schedulable::kSlot);
  slot->managed_scheduler = this;
  return Slot(slot);
}

void Scheduler::DeleteManagingSlot(Slot slot) { DeleteSchedulable(slot.get()); }

void DeleteSchedulable(Schedulable* s) {
  if (s == nullptr) return;
  if (s->scheduler != nullptr) {
    s->scheduler->DeleteManagedSchedulable(s);
  } else {
    delete s;
  }
}

}  // namespace scheduling
}  // namespace base
