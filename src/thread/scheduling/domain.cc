/*
 * Holds the parts common to all domains: the process-wide list, the binding of a thread to its
 * schedulable, and the default blocking region. Starting a region disables rescheduling for the
 * thread and passes its slot on; finishing it waits until the thread has a slot, then enables
 * rescheduling again. The two calls must therefore be paired on the same thread.
 */
#include "thread/scheduling/domain.h"

#include <algorithm>

#include "core/base/internal/call_once.h"
#include "core/base/internal/errno_saver.h"
#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"
#include "core/base/internal/thread_identity.h"
#include "core/debugging/leak_check.h"
#include "thread/scheduling/downcalls.h"
#include "thread/scheduling/scheduler.h"

namespace base {
namespace scheduling {

namespace {

using core::base_internal::CurrentThreadIdentityIfPresent;
using core::base_internal::ThreadIdentity;

// Raises the calling thread's scheduling-disabled depth; false when the thread has no identity.
struct SchedulingGuard {
  // A depth rather than a flag, so that nested disables each need their own enable.
  static bool DisableRescheduling() {
    ThreadIdentity* identity = CurrentThreadIdentityIfPresent();
    if (identity == nullptr) return false;
    ++identity->scheduling_disabled_depth;
    return true;
  }
  static void EnableRescheduling() {
    ThreadIdentity* identity = CurrentThreadIdentityIfPresent();
    if (identity != nullptr) --identity->scheduling_disabled_depth;
  }
};

core::once_flag first_domain_once;

void TouchLeakChecker() { core::LeakCheckDisabler disabler; }

}  // namespace

core::Mutex domain_list_mutex;

std::list<Domain*>* GetDomainList() {
  // Never deleted, so a domain destroyed late in process exit can still take itself off the list.
  static std::list<Domain*>* const list = new std::list<Domain*>;
  return list;
}

Schedulable* CurrentThreadSchedulable() {
  ThreadIdentity* identity = CurrentThreadIdentityIfPresent();
  if (identity == nullptr) return nullptr;
  return static_cast<Schedulable*>(__atomic_load_n(&identity->schedulable, __ATOMIC_RELAXED));
}

// One of the two scheduler pointers must be set; `scheduler` wins when both are.
Domain* DomainOf(Schedulable* s) {
  return s->scheduler != nullptr ? s->scheduler->domain() : s->managed_scheduler->domain();
}

Domain::Domain(std::string_view name, int concurrency) : name_(name), concurrency_(concurrency) {
  core::call_once(first_domain_once, &TouchLeakChecker);
}

Domain::~Domain() {
  {
    core::MutexLock lock(&domain_list_mutex);
    // Removes nothing if the domain was never marked as constructed.
    GetDomainList()->remove(this);
  }
}

// Kept out of the constructor, where the derived part does not exist yet and a reader of the list
// could reach an unfinished object.
void Domain::MarkFullyConstructed() {
  core::MutexLock lock(&domain_list_mutex);
  GetDomainList()->push_back(this);
}

void Domain::set_root_scheduler(Scheduler* scheduler) {
  RAW_CHECK(!root_scheduler_, "domain already has a root scheduler");
  root_scheduler_ = scheduler;
}

void Domain::SetCurrentThreadSchedulable(Schedulable* s) {
  ThreadIdentity* identity = CurrentThreadIdentityIfPresent();
  // A thread may have no identity yet, so the first binding makes one.
  if (identity == nullptr) identity = core::synchronization_internal::CreateThreadIdentity();
  core::base_internal::SpinLockHolder lock(&identity->schedulable_lock);
  // Atomic even under the lock, because CurrentThreadSchedulable loads the field without taking
  // it.
  __atomic_store_n(&identity->schedulable, static_cast<void*>(s), __ATOMIC_RELAXED);
}

void Domain::DomainStartPotentiallyBlockingRegion(Schedulable* s) {
  // Comes before the slot is given up, and the depth stays raised on return until the finish call
  // lowers it.
  RAW_CHECK(SchedulingGuard::DisableRescheduling(),
            "Unexpected DomainStartPBR call: no thread identity.");
  Schedulable* next = Downcalls::DomainObservedBlocking(s);
  // Null means there is no other schedulable to run in the slot.
  if (next != nullptr) ResumeAdditionalSchedulable(next);
}

void Domain::DomainFinishPotentiallyBlockingRegion(Schedulable* s) {
  // The result says who runs next: null means no slot is free and `s` must wait, `s` itself goes
  // straight on, and another schedulable gets this thread's slot while `s` waits. Neither wait has
  // a timeout, so `s` continues only once it is given a slot.
  Schedulable* r = Downcalls::DomainObservedWakeup(s);
  if (r == nullptr) {
    BlockCurrent(s, KernelTimeout::Never());
  } else if (r != s) {
    SwapCurrent(s, r, KernelTimeout::Never());
  }
  SchedulingGuard::EnableRescheduling();
}

}  // namespace scheduling
}  // namespace base
