/*
 * Parks each blocked schedulable's thread on a condition variable kept for that schedulable, so
 * tests can drive a domain with ordinary OS threads. The scheduler holds a first-in, first-out
 * queue of runnable schedulables and a stack of idle slots under one mutex: a wake queues work and
 * hands out an idle slot if there is one, and scheduling a slot takes the queue's head or puts the
 * slot back among the idle. A test thread must bind itself before it blocks or swaps as a
 * schedulable, and unbinds from that same thread.
 */
#include "thread/scheduling/testing/test_domain.h"

#include <chrono>

#include "core/base/internal/raw_logging.h"

namespace base {
namespace scheduling {
namespace testing {

Slot TestScheduler::Wake(Schedulable* s) {
  wake_calls_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(s);
  // With no idle slot, s stays queued until a later ScheduleManaged call reaches it.
  if (idle_slots_.empty()) return Slot::NullSlot();
  Schedulable* slot = idle_slots_.back();
  idle_slots_.pop_back();
  return Slot(slot);
}

Schedulable* TestScheduler::ScheduleManaged(Slot slot, Schedulable* prev, bool prev_runnable) {
  schedule_calls_.fetch_add(1);
  // The hook runs before mu_ is taken, so it may call back into this scheduler without deadlocking
  // on the non-recursive mutex.
  if (on_schedule_) on_schedule_();
  std::lock_guard<std::mutex> lock(mu_);
  if (prev != nullptr && prev_runnable) {
    if (queue_.empty()) return prev;
    // A runnable prev goes behind the work already waiting: with a and b queued, a is returned and
    // b, prev remain.
    queue_.push_back(prev);
  }
  if (queue_.empty()) {
    idle_slots_.push_back(slot.get());
    return nullptr;
  }
  Schedulable* next = queue_.front();
  queue_.pop_front();
  return next;
}

bool TestScheduler::StopRunning(Slot slot, Schedulable* /*prev*/, bool /*prev_runnable*/) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_slots_.push_back(slot.get());
  return false;
}

void TestScheduler::AddIdleSlot(Schedulable* slot) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_slots_.push_back(slot);
}

Schedulable* TestScheduler::TakeIdleSlot() {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_slots_.empty()) return nullptr;
  Schedulable* slot = idle_slots_.back();
  idle_slots_.pop_back();
  return slot;
}

TestDomain::TestDomain(int concurrency) : Domain("test", concurrency) {
  scheduler_ = new TestScheduler(this);
  for (int i = 0; i < concurrency; ++i) {
    Schedulable* slot = scheduler_->NewManagingSlot().get();
    // slots_ remembers every slot for the destructor, since idle_slots_ loses those handed out.
    // With a concurrency of 2, two wakes in a row get a slot and a third gets the null slot.
    slots_.push_back(slot);
    scheduler_->AddIdleSlot(slot);
  }
  MarkFullyConstructed();
}

TestDomain::~TestDomain() {
  for (Schedulable* slot : slots_) scheduler_->DeleteManagingSlot(Slot(slot));
  scheduler_->Release();
  for (auto& [s, host] : hosts_) delete host;
}

Schedulable* TestDomain::CreateExecutableSchedulable(Scheduler* scheduler, void (*entry)(void*),
                                                     void* arg) {
  Schedulable* s = scheduler->NewManagedSchedulable(Schedulable::kExecutable);
  s->entry = entry;
  s->arg = arg;
  return s;
}

TestDomain::Host* TestDomain::HostOf(Schedulable* s) {
  std::lock_guard<std::mutex> lock(hosts_mu_);
  // The reference into the map lets the first request for s create its Host in place, so blocker
  // and resumer share one whichever comes first.
  Host*& host = hosts_[s];
  if (host == nullptr) host = new Host;
  return host;
}

void TestDomain::ResumeAdditionalSchedulable(Schedulable* s) {
  resume_calls_.fetch_add(1);
  Host* host = HostOf(s);
  std::lock_guard<std::mutex> lock(host->mu);
  host->resumed = true;
  host->cv.notify_all();
}

// Returns whether a resume came before the deadline, and consumes it. The flag keeps a resume that
// arrives before the wait starts; several resumes before one wait count as one.
bool TestDomain::WaitForResume(Host* host, KernelTimeout t) {
  std::unique_lock<std::mutex> lock(host->mu);
  if (!t.has_timeout()) {
    host->cv.wait(lock, [host] { return host->resumed; });
  } else {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(t.InNanosecondsFromNow());
    host->cv.wait_until(lock, deadline, [host] { return host->resumed; });
  }
  const bool resumed = host->resumed;
  host->resumed = false;
  return resumed;
}

bool TestDomain::BlockCurrent(Schedulable* s, KernelTimeout t) {
  block_calls_.fetch_add(1);
  Host* host = HostOf(s);
  if (WaitForResume(host, t)) return true;
  // The deadline passed: the time-out stands in for the post that did not come.
  Schedulable* r = Downcalls::DomainObservedTimeout(s);
  // Getting s itself back means the time-out won, so s continues on this thread without a resume.
  if (r == s) return false;
  if (r != nullptr) ResumeAdditionalSchedulable(r);
  // A post came first and already gave s a slot again: its resume is on the way.
  WaitForResume(host, KernelTimeout::Never());
  return true;
}

bool TestDomain::SwapCurrent(Schedulable* prev, Schedulable* next, KernelTimeout t) {
  swap_calls_.fetch_add(1);
  // next is resumed before prev parks; if next resumes prev at once, the flag in prev's Host holds
  // that until the wait below.
  ResumeAdditionalSchedulable(next);
  block_calls_.fetch_sub(1);  // the block below is part of the swap
  return BlockCurrent(prev, t);
}

void TestDomain::DomainStartPotentiallyBlockingRegion(Schedulable* s) {
  region_starts_.fetch_add(1);
  Domain::DomainStartPotentiallyBlockingRegion(s);
}

void TestDomain::DomainFinishPotentiallyBlockingRegion(Schedulable* s) {
  region_finishes_.fetch_add(1);
  Domain::DomainFinishPotentiallyBlockingRegion(s);
}

bool TestDomain::DonateHostingThread(Schedulable* /*from*/, Schedulable* /*to*/,
                                     DomainFunctor* fn) {
  fn->Run();
  return true;
}

Schedulable* TestDomain::BindCurrentThread() {
  Schedulable* slot = scheduler_->TakeIdleSlot();
  RAW_CHECK(slot != nullptr, "no idle slot in the test domain");
  slot->runnable_count.store(0);
  // No entry function is needed, because the calling thread is already running and merely takes on
  // this identity.
  Schedulable* s = CreateExecutableSchedulable(scheduler_, nullptr, nullptr);
  s->runnable_count.store(0);
  s->managing_slot = Slot(slot);
  SetCurrentThreadSchedulable(s);
  return s;
}

void TestDomain::UnbindCurrentThread() {
  Schedulable* s = CurrentThreadSchedulable();
  SetCurrentThreadSchedulable(nullptr);
  if (s == nullptr) return;
  Schedulable* slot = s->managing_slot.get();
  if (slot != nullptr) {
    slot->runnable_count.store(-1);
    scheduler_->StopRunning(Slot(slot), s, false);
  }
  {
    // The Host goes before s is deleted, so a later schedulable at the same address cannot inherit
    // a stale resumed flag.
    std::lock_guard<std::mutex> lock(hosts_mu_);
    auto it = hosts_.find(s);
    if (it != hosts_.end()) {
      delete it->second;
      hosts_.erase(it);
    }
  }
  DeleteSchedulable(s);
}

}  // namespace testing
}  // namespace scheduling
}  // namespace base
