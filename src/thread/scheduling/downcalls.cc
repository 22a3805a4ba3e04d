/*
 * Moves execution slots between schedulables by counting: a runnable_count that rises from
 * negative to zero or more sends a wake-up through the scheduler tree, and one that falls below
 * zero gives up its slot. UserSchedule, Post and the DomainObserved calls disable scheduling on
 * the thread, then go through HierarchicalPostAndSchedule or ScheduleNext, which mark the downcall
 * in scheduling_flags and leave through Epilogue, where deferred work is drained. Flags, deferred
 * list and donation candidate belong to one thread; runnable counts are shared between threads and
 * change atomically.
 */
#include "thread/scheduling/downcalls.h"

#include <cerrno>
#include <cstdlib>

#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/errno_saver.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/thread_identity.h"
#include "thread/per_thread.h"
#include "thread/scheduling/domain.h"
#include "thread/scheduling/scheduler.h"

namespace base {
namespace scheduling {

namespace {

using core::base_internal::ThreadIdentity;

constexpr int32_t kAllDowncallFlags = Downcalls::kInDowncall | Downcalls::kDraining |
                                      Downcalls::kDeferredQueued | Downcalls::kCurrentChosenAgain;
// A potentially blocking region takes this much from the count (and ScheduleNext one more)...
constexpr int32_t kBlockingRegionCount = 0x7ffffffe;
// ...and the wake-up gives back this much.
constexpr int32_t kBlockingRegionWakeup = 0x7fffffff;
constexpr int kInitialDeferredCapacity = 8;

// donation_candidate values below kDonationCandidateMin are states, not schedulables.
constexpr uintptr_t kNoDonation = 0;
// Schedulables are 64-byte aligned, so neither 0 nor 1 can be the address of one, and a single
// word holds either a state or a candidate.
constexpr uintptr_t kDonationOpen = 1;

struct DeferredWork {
  void (*fn)(void*);
  void* arg;
};

// The thread's deferred-work list (rwsa_list): made on first use, freed at thread exit.
struct DeferredList {
  DeferredWork* items = nullptr;
  int size = 0;
  int capacity = 0;
};

thread_local DeferredList* rwsa_list = nullptr;
thread_local internal::StaticThreadLocalList rwsa_registration;
thread_local uintptr_t donation_candidate = kNoDonation;

void FreeDeferredList(void* list) {
  DeferredList* l = static_cast<DeferredList*>(list);
  if (l == nullptr) return;
  free(l->items);
  delete l;
  // Cleared so that a deferral made later in the thread's exit starts a new list instead of
  // writing to freed memory.
  rwsa_list = nullptr;
}

void AppendDeferred(void (*fn)(void*), void* arg) {
  if (rwsa_list == nullptr) {
    rwsa_list = new DeferredList;
    rwsa_registration.value = rwsa_list;
    internal::StaticThreadLocalRegister(&rwsa_registration, &FreeDeferredList);
  }
  DeferredList* l = rwsa_list;
  if (l->size == l->capacity) {
    const int capacity = l->capacity == 0 ? kInitialDeferredCapacity : 2 * l->capacity;
    // The entries are two plain pointers, so realloc may move them bytewise. Capacity goes 0, 8,
    // 16, 32; a failed growth is fatal, since dropping an entry would lose a deletion or other
    // queued work.
    void* grown = realloc(l->items, sizeof(DeferredWork) * capacity);
    RAW_CHECK(grown != nullptr, "out of memory for deferred scheduling work");
    l->items = static_cast<DeferredWork*>(grown);
    l->capacity = capacity;
  }
  l->items[l->size++] = {fn, arg};
}

// Runs the list from its end until it is empty, including entries added meanwhile.
void DrainDeferred() {
  DeferredList* l = rwsa_list;
  while (l != nullptr && l->size > 0) {
    // Copied and popped before the call, because fn may append: that can reuse this element or
    // move the whole array.
    const DeferredWork w = l->items[--l->size];
    w.fn(w.arg);
  }
}

// Creates a missing identity, so a thread that was never bound to a schedulable can still post.
ThreadIdentity* Identity() {
  ThreadIdentity* identity = core::base_internal::CurrentThreadIdentityIfPresent();
  return identity != nullptr ? identity : core::synchronization_internal::CreateThreadIdentity();
}

// Keeps the thread from being rescheduled by the framework for the object's life.
class DisableScheduling {
 public:
  DisableScheduling() : identity_(Identity()) { ++identity_->scheduling_disabled_depth; }
  ~DisableScheduling() { --identity_->scheduling_disabled_depth; }
  DisableScheduling(const DisableScheduling&) = delete;
  DisableScheduling& operator=(const DisableScheduling&) = delete;
  ThreadIdentity* identity() const { return identity_; }

 private:
  ThreadIdentity* identity_;
};

Schedulable* CurrentOf(ThreadIdentity* identity) {
  return static_cast<Schedulable*>(__atomic_load_n(&identity->schedulable, __ATOMIC_RELAXED));
}

ThreadIdentity* EnterDowncall() {
  ThreadIdentity* identity = Identity();
  // A nested downcall sets the same bit again. There is no nesting count; Epilogue recognises a
  // downcall made by deferred work from kDraining.
  identity->scheduling_flags |= Downcalls::kInDowncall;
  return identity;
}

// The end of ScheduleNext (schedule_next) and HierarchicalPostAndSchedule: runs deferred work
// when this is the outermost downcall and settles what the thread runs.
Schedulable* Epilogue(ThreadIdentity* identity, Schedulable* result, bool schedule_next) {
  const int32_t flags = identity->scheduling_flags;
  if (flags == Downcalls::kInDowncall) {
    identity->scheduling_flags = 0;
    return result;
  }
  // A downcall made by deferred work leaves the flags and the list to the outer Epilogue, whose
  // drain loop is still running. If it picked the thread's own schedulable, it records that and
  // answers null, so its caller does not resume on another thread what this thread will continue.
  if ((flags & Downcalls::kDraining) != 0) {
    if (!schedule_next || result == nullptr) return nullptr;
    if (result != CurrentOf(identity)) return result;
    identity->scheduling_flags |= Downcalls::kCurrentChosenAgain;
    return nullptr;
  }
  if ((flags & Downcalls::kDeferredQueued) != 0) {
    identity->scheduling_flags |= Downcalls::kDraining;
    DrainDeferred();
    if ((identity->scheduling_flags & Downcalls::kCurrentChosenAgain) != 0) {
      // The thread carries on with its own schedulable, so the executable chosen before the drain
      // needs another thread; otherwise it would hold a slot without running.
      if (schedule_next && result != nullptr) DomainOf(result)->ResumeAdditionalSchedulable(result);
      result = CurrentOf(identity);
    } else if (!schedule_next) {
      result = nullptr;
    }
    // The in-downcall bit stays set until the list is empty, so that work queued by deferred work
    // is appended and drained too.
    identity->scheduling_flags &= ~kAllDowncallFlags;
    return result;
  }
  identity->scheduling_flags &= ~Downcalls::kInDowncall;
  return result;
}

// Takes one from the count; whether the schedulable stays runnable.
bool ConsumeOne(Schedulable* s) {
  // fetch_sub returns the old value: 1 becomes 0 and stays runnable, 0 becomes -1 and does not.
  return s->runnable_count.fetch_sub(1, std::memory_order_acq_rel) > 0;
}

Schedulable* ScheduleNextLocked(Schedulable* s, bool already_runnable) {
  Schedulable* slot;
  Schedulable* prev;
  if (s->type == Schedulable::kSlot) {
    slot = s;
    prev = nullptr;
  } else {
    slot = s->managing_slot.get();
    prev = s;
    // Cleared before the count drops: from then on a post on another thread may place prev in a
    // new slot, and a later clear would wipe that out.
    prev->managing_slot = Slot::NullSlot();
  }
  bool settled = already_runnable;
  bool prev_runnable = already_runnable;
  for (;;) {
    Scheduler* scheduler = slot->managed_scheduler;
    // A yield skips this, so its count is untouched. prev is null after a descent, as the slot
    // being filled has nothing to give up.
    if (prev != nullptr && !settled) prev_runnable = ConsumeOne(prev);
    Schedulable* x = scheduler->ScheduleManaged(Slot(slot), prev, prev_runnable);
    for (;;) {
      if (x != nullptr) {
        x->managing_slot = Slot(slot);
        if (x->type == Schedulable::kExecutable) return x;
        slot = x;  // a child scheduler's slot: descend into it
        prev = nullptr;
        prev_runnable = false;
        break;
      }
      if (slot->scheduler != nullptr) {  // a child's slot fell idle: climb to the parent
        prev = slot;
        slot = prev->managing_slot.get();
        prev->managing_slot = Slot::NullSlot();
        // The child's slot must consume one of its own even if the call began as a yield. If a
        // wake-up has raised its count to 1, it stays runnable in the parent.
        settled = false;
        break;
      }
      // A root slot with nothing to run: idle unless a wake-up arrived meanwhile.
      if (!ConsumeOne(slot)) return nullptr;
      // The slot's count was above zero, so work was queued after the scheduler answered null;
      // going idle now would strand it. The new answer goes through the same cases again.
      x = scheduler->ScheduleManaged(Slot(slot), nullptr, false);
    }
  }
}

}  // namespace

void Downcalls::RunWhenSchedulingAllowed(void (*fn)(void*), void* arg) {
  ThreadIdentity* identity = core::base_internal::CurrentThreadIdentityIfPresent();
  // The flags live in the identity, so a thread without one cannot be inside a downcall, and none
  // is created here.
  if (identity != nullptr && (identity->scheduling_flags & kInDowncall) != 0) {
    AppendDeferred(fn, arg);
    identity->scheduling_flags |= kDeferredQueued;
    return;
  }
  if (identity != nullptr) ++identity->scheduling_disabled_depth;
  fn(arg);
  if (identity != nullptr) --identity->scheduling_disabled_depth;
}

Schedulable* Downcalls::ScheduleNext(Schedulable* s, bool already_runnable) {
  ThreadIdentity* identity = EnterDowncall();
  return Epilogue(identity, ScheduleNextLocked(s, already_runnable), true);
}

Schedulable* Downcalls::HierarchicalPostAndSchedule(Schedulable* s, int n) {
  ThreadIdentity* identity = EnterDowncall();
  const int32_t old = s->runnable_count.fetch_add(n, std::memory_order_acq_rel);
  // Added as unsigned to match the atomic's wrap-around without signed overflow.
  const int32_t now = static_cast<int32_t>(static_cast<uint32_t>(old) + static_cast<uint32_t>(n));
  // Only the post that crosses zero wakes s: -1 to 0 does, 0 to 1 merely stays pending. Inside a
  // blocking region, a post moves -2147483647 to -2147483646 and wakes nothing.
  if (old < 0 && now >= 0) {
    if (s->scheduler == nullptr) return ScheduleNext(s, false);
    Schedulable* slot = s->scheduler->Wake(s).get();
    while (slot != nullptr) {
      // A result of 0 means the slot was idle at -1 and this thread now has to fill it. A higher
      // result means the slot is in use, and its holder finds the extra count in ConsumeOne before
      // going idle.
      if (slot->runnable_count.fetch_add(1, std::memory_order_acq_rel) + 1 != 0) break;
      if (slot->scheduler == nullptr) return ScheduleNext(slot, false);
      slot = slot->scheduler->Wake(slot).get();
    }
  }
  return Epilogue(identity, nullptr, false);
}

bool Downcalls::UserSchedule(bool yield, KernelTimeout t) {
  if (donation_candidate > kDonationOpen) {
    Schedulable* candidate = reinterpret_cast<Schedulable*>(donation_candidate);
    // Reset before posting, so that the candidate is posted once and the scope can accept another.
    donation_candidate = kDonationOpen;
    Schedulable* r;
    {
      DisableScheduling guard;
      r = HierarchicalPostAndSchedule(candidate, 1);
    }
    if (r != nullptr) DomainOf(r)->ResumeAdditionalSchedulable(r);
  }
  DisableScheduling guard;
  Schedulable* prev = CurrentOf(guard.identity());
  // A blocking region has already given the slot away, leaving ScheduleNextLocked no scheduler to
  // ask.
  RAW_CHECK(prev->managing_slot != Slot::NullSlot(),
            "Attempt to reschedule without a slot (inside PBR?).");
  Domain* domain = prev->scheduler->domain();
  domain->EnteringScheduler(prev);
  Schedulable* next = ScheduleNext(prev, yield);
  // prev can be posted and resumed by another thread as soon as its count is -1, so the domain
  // must accept a resume that arrives before the block.
  if (next == nullptr) return domain->BlockCurrent(prev, t);
  if (next == prev) return true;
  return domain->SwapCurrent(prev, next, t);
}

void Downcalls::Post(Schedulable* s) {
  Schedulable* r;
  {
    DisableScheduling guard;
    r = HierarchicalPostAndSchedule(s, 1);
  }
  // The result need not be s: the scheduler may pick another queued executable for the woken slot.
  if (r != nullptr) DomainOf(r)->ResumeAdditionalSchedulable(r);
}

Schedulable* Downcalls::DomainObservedBlocking(Schedulable* s) {
  DisableScheduling guard;
  // With ScheduleNext's one, a count of 0 ends at -2147483647, still above the int32_t minimum.
  // The wake-up's 2147483647 brings it back to 0, or to 1 if one post came meanwhile.
  s->runnable_count.fetch_sub(kBlockingRegionCount, std::memory_order_acq_rel);
  return ScheduleNext(s, false);
}

Schedulable* Downcalls::DomainObservedWakeup(Schedulable* woken) {
  DisableScheduling guard;
  RAW_CHECK(woken->runnable_count.load(std::memory_order_relaxed) < kSynchronizeBlockMinCount,
            "unmatched DomainObservedWakeup()");
  return HierarchicalPostAndSchedule(woken, kBlockingRegionWakeup);
}

Schedulable* Downcalls::DomainObservedTimeout(Schedulable* s) {
  DisableScheduling guard;
  return HierarchicalPostAndSchedule(s, 1);
}

DomainThreadDonator::DomainThreadDonator() { donation_candidate = kDonationOpen; }

// Drops a candidate that was never posted. The state is thread-local, so the scope must end on the
// thread that opened it.
DomainThreadDonator::~DomainThreadDonator() { donation_candidate = kNoDonation; }

bool DomainThreadDonator::ConsiderDonatingTo(Schedulable* s) {
  if (donation_candidate != kDonationOpen) return false;
  Schedulable* current = CurrentThreadSchedulable();
  if (current == nullptr || DomainOf(current) != DomainOf(s)) return false;
  // Kept as a bare address, so s must stay alive until UserSchedule posts it or the scope ends.
  donation_candidate = reinterpret_cast<uintptr_t>(s);
  return true;
}

namespace scheduling_internal {

bool StartBlockingRegion() {
  ThreadIdentity* identity = core::base_internal::CurrentThreadIdentityIfPresent();
  if (identity == nullptr) return false;
  Schedulable* s = CurrentOf(identity);
  if (s == nullptr) return false;
  if (++identity->blocking_depth == 1) {
    if (identity->scheduling_disabled_depth > 0) {
      // The domain is not told, since scheduling is already disabled. The extra level marks this
      // for FinishBlockingRegion: depth 1 becomes 2.
      ++identity->scheduling_disabled_depth;
    } else {
      DomainOf(s)->DomainStartPotentiallyBlockingRegion(s);
    }
  }
  return true;
}

// Must pair with a StartBlockingRegion that returned true, as blocking_depth is decremented
// without a check.
void FinishBlockingRegion() {
  ThreadIdentity* identity = core::base_internal::CurrentThreadIdentityIfPresent();
  if (identity == nullptr) return;
  Schedulable* s = CurrentOf(identity);
  if (s == nullptr) return;
  if (--identity->blocking_depth != 0) return;
  // At least 2 means the outer disabling plus the level added at the start. A region that the
  // domain saw must therefore reach this point with a depth below 2.
  if (identity->scheduling_disabled_depth >= 2) {
    --identity->scheduling_disabled_depth;
  } else {
    core::base_internal::ErrnoSaver errno_saver;
    DomainOf(s)->DomainFinishPotentiallyBlockingRegion(s);
  }
}

}  // namespace scheduling_internal

}  // namespace scheduling
}  // namespace base
