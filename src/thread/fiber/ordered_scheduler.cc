/*
 * Shares a fixed number of slots among schedulables that want to run, with one queue for those
 * that wait. Wake queues a schedulable and, if a slot is idle, hands that slot to the caller; a
 * later ScheduleManaged with no `prev` takes the queue's head for it. ScheduleManaged and
 * StopRunning also take back a `prev` that yields or stops running. All three run their Locked
 * twins inside `lock_`.
 */
#include "thread/fiber/ordered_scheduler.h"

namespace thread {

using base::scheduling::Schedulable;
using base::scheduling::Slot;

OrderedScheduler::OrderedScheduler(Ordering ordering, base::scheduling::Domain* domain)
    : Scheduler(domain), ordering_(ordering) {
  FillIdleSlots();
}

OrderedScheduler::OrderedScheduler(Ordering ordering, base::scheduling::Scheduler* parent,
                                   int num_slots)
    : Scheduler(parent, num_slots), ordering_(ordering) {
  FillIdleSlots();
}

OrderedScheduler::~OrderedScheduler() {
  for (Slot slot : idle_slots_) DeleteManagingSlot(slot);
  idle_slots_.clear();
}

void OrderedScheduler::FillIdleSlots() {
  for (int i = 0; i < num_slots(); ++i) idle_slots_.push_back(NewManagingSlot());
}

void OrderedScheduler::Append(Schedulable* s) {
  s->next = nullptr;
  if (tail_ == nullptr) {
    head_ = tail_ = s;
  } else {
    tail_->next = s;
    tail_ = s;
  }
}

Schedulable* OrderedScheduler::PopHead() {
  Schedulable* s = head_;
  head_ = s->next;
  if (head_ == nullptr) tail_ = nullptr;
  s->next = nullptr;
  return s;
}

Schedulable* OrderedScheduler::GiveUpSlot(Slot slot) {
  const int32_t before = runnable_--;
  // Equal counts mean that a schedulable still queued is already promised to a slot that Wake
  // handed out. With A running and B just woken into a second slot, both counts are 2; if A blocks
  // now, its slot goes idle and B stays queued for the other.
  if (before > running_) return PopHead();
  idle_slots_.push_back(slot);
  --running_;
  return nullptr;
}

Slot OrderedScheduler::WakeLocked(Schedulable* s) {
  if (head_ == nullptr) {
    s->next = nullptr;
    head_ = tail_ = s;
  } else if (ordering_ == Ordering::LIFO) {
    s->next = head_;
    head_ = s;
  } else {
    Append(s);
  }
  ++runnable_;
  // With no idle slot, `s` stays queued until a slot in use takes it.
  if (running_ >= num_slots()) return Slot::NullSlot();
  ++running_;
  const Slot slot = idle_slots_.back();
  idle_slots_.pop_back();
  return slot;
}

Schedulable* OrderedScheduler::ScheduleManagedLocked(Slot slot, Schedulable* prev,
                                                     bool prev_runnable) {
  // PopHead does not test for an empty queue, so a call without `prev` must follow a Wake that
  // returned this slot or a StopRunning that returned true.
  if (prev == nullptr) return PopHead();
  if (prev_runnable) {
    if (head_ == nullptr) return prev;
    Schedulable* next = PopHead();
    Append(prev);
    return next;
  }
  return GiveUpSlot(slot);
}

bool OrderedScheduler::StopRunningLocked(Slot slot, Schedulable* prev, bool prev_runnable) {
  if (prev_runnable) {
    Append(prev);
    return true;
  }
  const int32_t before = runnable_--;
  if (before > running_) return true;
  idle_slots_.push_back(slot);
  --running_;
  return false;
}

Slot OrderedScheduler::Wake(Schedulable* s) {
  auto op = [this, s] { return reinterpret_cast<intptr_t>(WakeLocked(s).get()); };
  return Slot(reinterpret_cast<Schedulable*>(lock_.ExecuteLocked(op)));
}

Schedulable* OrderedScheduler::ScheduleManaged(Slot slot, Schedulable* prev, bool prev_runnable) {
  auto op = [this, slot, prev, prev_runnable] {
    return reinterpret_cast<intptr_t>(ScheduleManagedLocked(slot, prev, prev_runnable));
  };
  return reinterpret_cast<Schedulable*>(lock_.ExecuteLocked(op));
}

bool OrderedScheduler::StopRunning(Slot slot, Schedulable* prev, bool prev_runnable) {
  auto op = [this, slot, prev, prev_runnable] {
    return StopRunningLocked(slot, prev, prev_runnable);
  };
  return lock_.ExecuteLocked(op) != 0;
}

OrderedScheduler* NewRootFIFOScheduler(base::scheduling::Domain* domain) {
  return new OrderedScheduler(Ordering::FIFO, domain);
}

OrderedScheduler* NewChildLIFOScheduler(base::scheduling::Scheduler* parent, int num_slots) {
  return new OrderedScheduler(Ordering::LIFO, parent, num_slots);
}

}  // namespace thread
