// Downcalls: the framework's entry points, called by the core library's wait hooks when the
// calling thread is bound to a schedulable, and by domains around potentially blocking regions.
//
// Every downcall raises the calling thread's scheduling-disabled depth for its own duration.
// ScheduleNext and HierarchicalPostAndSchedule mark the thread as inside a downcall; work handed
// to RunWhenSchedulingAllowed meanwhile is deferred to the end of the outermost downcall and runs
// last queued first. Posts may come from any thread. Nothing here allocates except the deferred-work
// list, made on a thread's first deferral and grown as needed.
#ifndef THREAD_SCHEDULING_DOWNCALLS_H_
#define THREAD_SCHEDULING_DOWNCALLS_H_

#include <cstdint>

#include "core/synchronization/internal/kernel_timeout.h"
#include "thread/scheduling/schedulable.h"

namespace base {
namespace scheduling {

class Downcalls {
 public:
  using KernelTimeout = core::synchronization_internal::KernelTimeout;

  // Bits of the thread identity's downcall flags.
  static constexpr int32_t kInDowncall = 1;
  static constexpr int32_t kDraining = 2;
  static constexpr int32_t kDeferredQueued = 4;
  static constexpr int32_t kCurrentChosenAgain = 8;

  Downcalls() = delete;

  // Runs fn(arg) now, or after the downcall in progress on this thread.
  static void RunWhenSchedulingAllowed(void (*fn)(void*), void* arg);

  // What runs next in the slot that `s` occupies (or in `s` when it is a slot): the executable to
  // run on this thread, or null when the slot falls idle.
  static Schedulable* ScheduleNext(Schedulable* s, bool already_runnable);

  // Adds n to s's runnable count and propagates a wake-up through the scheduler tree; an
  // executable that now needs a thread, or null.
  static Schedulable* HierarchicalPostAndSchedule(Schedulable* s, int n);

  // The calling thread's schedulable gives up its slot (yield: it stays runnable; otherwise it
  // consumes one post or stops being runnable); the thread runs, blocks or switches as its domain
  // decides. The domain's answer, or true when the schedulable was chosen again at once.
  static bool UserSchedule(bool yield, KernelTimeout t);

  // One post to `s`; an executable that becomes due is resumed on another thread of its domain.
  static void Post(Schedulable* s);

  // Potentially blocking regions: the domain reports that `s` blocks outside the framework, and
  // then that it woke up. Both answer what must run next (as ScheduleNext does; the wake-up
  // answers `s` itself when it may continue at once).
  static Schedulable* DomainObservedBlocking(Schedulable* s);
  static Schedulable* DomainObservedWakeup(Schedulable* s);
  // A timed block of `s` expired: counts as the post that did not come.
  static Schedulable* DomainObservedTimeout(Schedulable* s);
};

// Thread donation: while a donator object lives on a bound thread, the first schedulable of the
// thread's own domain that it considers becomes the candidate that the thread's next UserSchedule
// posts before giving up its slot. Scopes do not nest.
class DomainThreadDonator {
 public:
  DomainThreadDonator();
  ~DomainThreadDonator();
  DomainThreadDonator(const DomainThreadDonator&) = delete;
  DomainThreadDonator& operator=(const DomainThreadDonator&) = delete;

  // Records `s` as the candidate when a scope is open without one and `s` is of the domain of
  // the thread's schedulable; whether it was recorded.
  static bool ConsiderDonatingTo(Schedulable* s);
};

namespace scheduling_internal {

// Opens a potentially blocking region for the calling thread when it is bound to a schedulable;
// only the outermost of nested regions reaches the domain. Whether a region was opened.
bool StartBlockingRegion();
// Closes the region opened by StartBlockingRegion; keeps errno.
void FinishBlockingRegion();

}  // namespace scheduling_internal

}  // namespace scheduling
}  // namespace base

#endif  // THREAD_SCHEDULING_DOWNCALLS_H_
