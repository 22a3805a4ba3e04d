#include "core/synchronization/mutex.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "core/base/attributes.h"
#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/cycleclock.h"
#include "core/base/internal/platform_hooks.h"
#include "core/base/internal/raw_logging.h"
#include "core/synchronization/internal/mutex_internal.h"
#include "core/synchronization/internal/synch_event.h"
#include "core/synchronization/internal/synch_wait_params.h"

namespace core {

using base_internal::CycleClock;
using base_internal::PerThreadSynch;
using base_internal::ThreadIdentity;
using synchronization_internal::CurrentPerThreadSynch;
using synchronization_internal::KernelTimeout;
using synchronization_internal::kAggressive;
using synchronization_internal::kGentle;
using synchronization_internal::MutexDelay;
using synchronization_internal::ScopedDisableRescheduling;

namespace {

// The end marker of the list of threads an unlock wakes.
PerThreadSynch* const kPerThreadSynchNull = reinterpret_cast<PerThreadSynch*>(1);

}  // namespace

// ---- Word and queue helpers ----

using namespace synchronization_internal;  // NOLINT: the word bits

const MuHowS kSharedS = {
    kMuWriter | kMuWait | kMuTraced,       // fast_clear
    kMuReader,                             // fast_set
    kMuOneReader,                          // fast_add
    kMuWriter | kMuWait,                   // slow_clear
    kMuQueueLock | kMuWriter | kMuWrWait,  // slow_add_clear
};

const MuHowS kExclusiveS = {
    kMuWriter | kMuReader | kMuTraced,  // fast_clear
    kMuWriter,                          // fast_set
    0,                                  // fast_add
    kMuWriter | kMuReader,              // slow_clear
    ~static_cast<intptr_t>(0),          // slow_add_clear: never
};

namespace {

static_assert(kMuReader << 3 == kMuWriter);
static_assert(kMuWait << 3 == kMuWrWait);
static_assert(PerThreadSynch::kAlignment > kMuLowMask);

PerThreadSynch* GetPerThreadSynch(intptr_t v) {
  return reinterpret_cast<PerThreadSynch*>(v & kMuHighMask);
}

// An acquisition by a thread that has blocked before ends its role as designated waker.
intptr_t ClearDesignatedWakerMask(int flags) {
  return (flags & kMuBlockedBefore) != 0 ? ~kMuDesignatedWaker : ~static_cast<intptr_t>(0);
}

// A reader that has already waited once is not held back by a waiting writer.
intptr_t IgnoreWaitingWritersMask(int flags) {
  return (flags & kMuBlockedBefore) != 0 ? ~kMuWrWait : ~static_cast<intptr_t>(0);
}

bool ExactlyOneReader(intptr_t v) { return (v & kMuHighMask) == kMuOneReader; }

bool IsUnconditioned(const SynchWaitParams* waitp) {
  return Condition::ConditionsEqual(waitp->cond, nullptr);
}

void CheckForMutexCorruption(intptr_t v, const char* label) {
  // Both invariants read "bit b set implies bit b << 3 clear" once kMuWait is flipped.
  const uintptr_t w = static_cast<uintptr_t>(v ^ kMuWait);
  if (CORE_PREDICT_TRUE((w & (w << 3) & (kMuWriter | kMuWrWait)) == 0)) return;
  if ((v & (kMuWriter | kMuReader)) == (kMuWriter | kMuReader)) {
    RAW_LOG(FATAL,
            "Check (v & (kMuWriter | kMuReader)) != (kMuWriter | kMuReader) failed: %s: Mutex "
            "corrupt: both reader and writer lock held: %p",
            label, reinterpret_cast<void*>(v));
  }
  RAW_LOG(FATAL,
          "Check (v & (kMuWait | kMuWrWait)) != kMuWrWait failed: %s: Mutex corrupt: waiting "
          "writer with no waiters: %p",
          label, reinterpret_cast<void*>(v));
}

// Whether two waiters are interchangeable for queue searches.
bool MuEquivalentWaiter(PerThreadSynch* x, PerThreadSynch* y) {
  return x->waitp->how == y->waitp->how && x->priority == y->priority &&
         Condition::ConditionsEqual(x->waitp->cond, y->waitp->cond);
}

// The last element of the run of equivalent waiters starting at x; shortens the skip links on
// the way.
PerThreadSynch* SkipRun(PerThreadSynch* x) {
  PerThreadSynch* x0 = nullptr;
  PerThreadSynch* x1 = x;
  PerThreadSynch* x2 = x->skip;
  if (x2 != nullptr) {
    while ((x0 = x1, x1 = x2, x2 = x2->skip) != nullptr) x0->skip = x2;
    x->skip = x1;
  }
  return x1;
}

// Keeps `ancestor`'s skip link valid when `to_be_removed` leaves the queue.
void RepairSkip(PerThreadSynch* ancestor, PerThreadSynch* to_be_removed) {
  if (ancestor->skip != to_be_removed) return;
  if (to_be_removed->skip != nullptr) {
    ancestor->skip = to_be_removed->skip;
  } else if (ancestor->next != to_be_removed) {
    ancestor->skip = ancestor->next;
  } else {
    ancestor->skip = nullptr;
  }
}

// Refreshes the priority kept in `s` from the calling thread's scheduling parameters, at most
// once a second.
void RefreshPriority(PerThreadSynch* s) {
  const int64_t now_cycles = CycleClock::Now();
  if (s->priority_refresh_cycles >= now_cycles) return;
  int policy;
  struct sched_param param;
  const int err = pthread_getschedparam(pthread_self(), &policy, &param);
  if (err != 0) {
    RAW_LOG(ERROR, "pthread_getschedparam failed: %d", err);
    return;
  }
  s->priority = param.sched_priority;
  s->priority_refresh_cycles = now_cycles + static_cast<int64_t>(CycleClock::Frequency());
}

// Adds the waiter of `waitp` to the queue whose head is `head` (null: empty) of a mutex whose
// word was `mu`; returns the new head. A condition-variable wait goes to the condition variable
// instead. Called with the queue lock held, or before the word is swung to a new one-element
// queue.
PerThreadSynch* Enqueue(PerThreadSynch* head, SynchWaitParams* waitp, intptr_t mu, int flags) {
  if (waitp->cv_word != nullptr) {
    CondVarEnqueue(waitp);
    return head;
  }
  PerThreadSynch* s = waitp->thread;
  RAW_CHECK(s->waitp == nullptr || s->waitp == waitp || s->suppress_fatal_errors,
            "detected illegal recursion into Mutex code");
  s->waitp = waitp;
  s->skip = nullptr;
  s->skip_allowed = true;
  s->to_be_woken = false;
  s->waits_on_condition = (flags & kMuConditionWait) != 0;
  if (head == nullptr) {
    s->next = s;
    s->readers = mu;  // the reader count moves into the queue
    s->maybe_unlocking = false;
    head = s;
  } else {
    PerThreadSynch* enqueue_after = nullptr;
    RefreshPriority(s);
    if (s->priority > head->priority) {
      if (!head->maybe_unlocking) {
        // Priority order, first come first served among equals.
        PerThreadSynch* advance_to = head;
        do {
          enqueue_after = advance_to;
          advance_to = SkipRun(enqueue_after->next);
        } while (s->priority <= advance_to->priority);
      } else if (waitp->how == &kExclusiveS && waitp->cond == nullptr) {
        // An unlocker may be searching the queue; it re-checks the front for such writers.
        enqueue_after = head;
      }
    } else if ((flags & kMuBlockedBefore) != 0 && s->priority >= head->next->priority &&
               (!head->maybe_unlocking ||
                (waitp->how == &kExclusiveS && IsUnconditioned(waitp)))) {
      // Has waited once already: back to the front.
      enqueue_after = head;
    }
    if (enqueue_after != nullptr) {
      s->next = enqueue_after->next;
      enqueue_after->next = s;
      RAW_CHECK(enqueue_after->skip == nullptr || MuEquivalentWaiter(enqueue_after, s),
                "Mutex Enqueue failure");
      if (enqueue_after != head && enqueue_after->skip_allowed &&
          MuEquivalentWaiter(enqueue_after, s)) {
        enqueue_after->skip = s;
      }
      if (MuEquivalentWaiter(s, s->next)) s->skip = s->next;
    } else {
      // Append: s becomes the head and takes over the head's fields.
      s->next = head->next;
      head->next = s;
      s->readers = head->readers;
      s->maybe_unlocking = head->maybe_unlocking;
      if (head->skip_allowed && MuEquivalentWaiter(head, s)) head->skip = s;
      head = s;
    }
  }
  s->state.store(PerThreadSynch::kQueued, std::memory_order_relaxed);
  return head;
}

// Removes pw's successor from the queue with head `head`; returns the new head (null: empty).
PerThreadSynch* Dequeue(PerThreadSynch* head, PerThreadSynch* pw) {
  PerThreadSynch* w = pw->next;
  pw->next = w->next;
  if (head == w) {
    head = (pw == w) ? nullptr : pw;
  } else if (pw != head && MuEquivalentWaiter(pw, pw->next)) {
    pw->skip = pw->next->skip != nullptr ? pw->next->skip : pw->next;
  }
  return head;
}

// Moves every waiter marked to be woken, from pw's successor up to the head, to the end of the
// wake list (`*wake_tail`), stopping after the first writer. Returns the new head.
PerThreadSynch* DequeueAllWakeable(PerThreadSynch* head, PerThreadSynch* pw,
                                   PerThreadSynch*** wake_tail) {
  PerThreadSynch* orig_h = head;
  bool skipped;
  do {
    PerThreadSynch* w = pw->next;
    skipped = false;
    if (w->to_be_woken) {
      if (pw->skip != nullptr) RAW_LOG(FATAL, "bad skip in DequeueAllWakeable");
      head = Dequeue(head, pw);
      w->next = **wake_tail;
      **wake_tail = w;
      *wake_tail = &w->next;
      if (w->waitp->how == &kExclusiveS) break;  // at most one writer
    } else {
      pw = SkipRun(w);
      skipped = true;
    }
  } while (orig_h == head && (pw != head || !skipped));
  return head;
}

// Tries to take the lock by spinning; false when a reader or tracing rules that out, or when the
// attempts run out.
bool TryAcquireWithSpinning(std::atomic<intptr_t>* mu) {
  int c = std::max(synchronization_internal::MutexSpinAttempts(), 1);
  do {
    intptr_t v = mu->load(std::memory_order_relaxed);
    if ((v & (kMuReader | kMuTraced)) != 0) return false;
    if ((v & kMuWriter) == 0 &&
        mu->compare_exchange_strong(v, v | kMuWriter, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return true;
    }
  } while (--c > 0);
  return false;
}

}  // namespace

// ---- Mutex ----

Mutex::~Mutex() {
  if ((mu_.load(std::memory_order_relaxed) & kMuTraced) != 0) {
    ForgetSynchEvent(&mu_, kMuTraced, kMuQueueLock);
  }
}

void Mutex::InternalAttemptToUseMutexInFatalSignalHandler() {
  ThreadIdentity* identity = base_internal::CurrentThreadIdentityIfPresent();
  if (identity == nullptr) return;
  if (identity->synch.waitp != nullptr ||
      identity->synch.state.load(std::memory_order_acquire) == PerThreadSynch::kQueued) {
    // The signal interrupted a wait of this thread: its record is in that mutex's or condition
    // variable's queue, where the thread that ends the wait finds it. The handler's own waits
    // would enqueue the record a second time and clear its wait parameters, and that thread
    // would then follow a null wait (a fault in the unlock of, say, the launcher's hand-over from
    // the VM thread while the main thread reported an early SIGTERM). The handler waits on a
    // record of its own; the interrupted one stays as it is.
    identity = synchronization_internal::CreateThreadIdentity();
  }
  identity->synch.suppress_fatal_errors = true;
}

void Mutex::AssertHeld() const {
  if ((mu_.load(std::memory_order_relaxed) & kMuWriter) == 0) {
    SynchEventEntry* e = GetSynchEvent(this);
    RAW_LOG(FATAL, "thread should hold write lock on Mutex %p %s", static_cast<const void*>(this),
            e == nullptr ? "" : e->name);
  }
}

void Mutex::AssertReaderHeld() const {
  if ((mu_.load(std::memory_order_relaxed) & (kMuReader | kMuWriter)) == 0) {
    SynchEventEntry* e = GetSynchEvent(this);
    RAW_LOG(FATAL, "thread should hold at least a read lock on Mutex %p %s",
            static_cast<const void*>(this), e == nullptr ? "" : e->name);
  }
}

void Mutex::LockSlowSpinThenQueue() {
  if (!TryAcquireWithSpinning(&mu_)) LockSlow(&kExclusiveS, nullptr, 0);
}

bool Mutex::TryLockSlow() {
  intptr_t v = mu_.load(std::memory_order_relaxed);
  if ((v & kExclusiveS.slow_clear) == 0 &&
      mu_.compare_exchange_strong(v, (v | kExclusiveS.fast_set) + kExclusiveS.fast_add,
                                  std::memory_order_acquire, std::memory_order_relaxed)) {
    PostSynchEvent(this, SYNCH_EV_TRYLOCK_SUCCESS);
    return true;
  }
  PostSynchEvent(this, SYNCH_EV_TRYLOCK_FAILED);
  return false;
}

bool Mutex::ReaderTryLock() {
  constexpr int kAttempts = 5;
  intptr_t v = mu_.load(std::memory_order_relaxed);
  for (int loop_limit = kAttempts;
       loop_limit != 0 && (v & (kMuWriter | kMuWait | kMuTraced)) == 0; --loop_limit) {
    if (mu_.compare_exchange_strong(v, (v | kMuReader) + kMuOneReader, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  if ((v & kMuTraced) == 0) return false;
  return ReaderTryLockSlow();
}

bool Mutex::ReaderTryLockSlow() {
  constexpr int kAttempts = 5;
  intptr_t v = mu_.load(std::memory_order_relaxed);
  for (int loop_limit = kAttempts; loop_limit != 0 && (v & (kMuWriter | kMuWait)) == 0;
       --loop_limit) {
    if (mu_.compare_exchange_strong(v, (v | kMuReader) + kMuOneReader, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      PostSynchEvent(this, SYNCH_EV_READERTRYLOCK_SUCCESS);
      return true;
    }
  }
  PostSynchEvent(this, SYNCH_EV_READERTRYLOCK_FAILED);
  return false;
}

void Mutex::LockWhen(const Condition& cond) { LockSlow(&kExclusiveS, &cond, 0); }

bool Mutex::LockWhenWithTimeout(const Condition& cond, Duration timeout) {
  return LockSlowWithDeadline(&kExclusiveS, &cond, KernelTimeout(timeout), 0);
}

bool Mutex::LockWhenWithDeadline(const Condition& cond, Time deadline) {
  return LockSlowWithDeadline(&kExclusiveS, &cond, KernelTimeout(deadline), 0);
}

bool Mutex::AwaitWithTimeout(const Condition& cond, Duration timeout) {
  return AwaitWithLimit(cond, KernelTimeout(timeout));
}

bool Mutex::AwaitWithDeadline(const Condition& cond, Time deadline) {
  return AwaitWithLimit(cond, KernelTimeout(deadline));
}

bool Mutex::AwaitWithLimit(const Condition& cond, KernelTimeout t) {
  if (cond.Eval()) return true;
  const bool res = this->AwaitCommon(cond, t);
  RAW_CHECK(res || t.has_timeout(), "condition untrue on return from Await");
  return res;
}

void Mutex::Await(const Condition& cond) {
  if (cond.Eval()) return;
  RAW_CHECK(this->AwaitCommon(cond, KernelTimeout::Never()),
            "condition untrue on return from Await");
}

bool Mutex::AwaitCommon(const Condition& cond, KernelTimeout t) {
  AssertReaderHeld();
  MuHow how = (mu_.load(std::memory_order_relaxed) & kMuWriter) != 0 ? &kExclusiveS : &kSharedS;
  SynchWaitParams waitp(how, &cond, t, nullptr, CurrentPerThreadSynch(), nullptr);
  int flags = kMuBlockedBefore;
  if (!cond.IsAlwaysTrue()) flags |= kMuConditionWait;
  this->UnlockSlow(&waitp);
  this->Block(waitp.thread);
  this->LockSlowLoop(&waitp, flags);
  return waitp.cond != nullptr || cond.Eval();
}

void Mutex::LockSlow(MuHow how, const Condition* cond, int flags) {
  RAW_CHECK(this->LockSlowWithDeadline(how, cond, KernelTimeout::Never(), flags),
            "condition untrue on return from LockSlow");
}

bool Mutex::LockSlowWithDeadline(MuHow how, const Condition* cond, KernelTimeout t, int flags) {
  intptr_t v = mu_.load(std::memory_order_relaxed);
  bool unlock = false;
  if ((v & how->fast_clear) == 0 &&
      mu_.compare_exchange_strong(v, ((v & ClearDesignatedWakerMask(flags)) | how->fast_set) +
                                         how->fast_add,
                                  std::memory_order_acquire, std::memory_order_relaxed)) {
    if (cond == nullptr || cond->Eval()) return true;
    unlock = true;
  }
  SynchWaitParams waitp(how, cond, t, nullptr, CurrentPerThreadSynch(), nullptr);
  if (cond != nullptr && !cond->IsAlwaysTrue()) flags |= kMuConditionWait;
  if (unlock) {
    this->UnlockSlow(&waitp);
    this->Block(waitp.thread);
    flags |= kMuBlockedBefore;
  }
  this->LockSlowLoop(&waitp, flags);
  if (waitp.report_contention) {
    submit_lock_profile_data(this, CycleClock::Now() - waitp.contention_start);
  }
  return waitp.cond != nullptr || cond == nullptr || cond->Eval();
}

void Mutex::LockSlowLoop(SynchWaitParams* waitp, int flags) {
  ScopedDisableRescheduling disable_rescheduling;
  int c = 0;
  intptr_t v = mu_.load(std::memory_order_relaxed);
  if ((v & kMuTraced) != 0) {
    PostSynchEvent(this, waitp->how == &kExclusiveS ? SYNCH_EV_LOCK : SYNCH_EV_READERLOCK);
  }
  RAW_CHECK(waitp->thread->waitp == nullptr || waitp->thread->suppress_fatal_errors,
            "detected illegal recursion into Mutex code");
  for (;;) {
    v = mu_.load(std::memory_order_relaxed);
    CheckForMutexCorruption(v, "Lock");
    if ((v & waitp->how->slow_clear) == 0) {
      if (mu_.compare_exchange_strong(
              v, ((v & ClearDesignatedWakerMask(flags)) | waitp->how->fast_set) +
                     waitp->how->fast_add,
              std::memory_order_acquire, std::memory_order_relaxed)) {
        if (waitp->cond == nullptr || waitp->cond->Eval()) break;
        this->UnlockSlow(waitp);  // the condition is false: release and wait for it
        this->Block(waitp->thread);
        flags |= kMuBlockedBefore;
        c = 0;
      }
    } else {
      bool dowait = false;
      if ((v & (kMuQueueLock | kMuWait)) == 0) {
        // No waiters: become the queue.
        PerThreadSynch* new_h = Enqueue(nullptr, waitp, v, flags);
        if (new_h == nullptr) RAW_LOG(FATAL, "Enqueue to empty list failed");
        intptr_t nv = (v & ClearDesignatedWakerMask(flags) & kMuLowMask) | kMuWait;
        if (waitp->how == &kExclusiveS && (v & kMuReader) != 0) nv |= kMuWrWait;
        if (mu_.compare_exchange_strong(v, reinterpret_cast<intptr_t>(new_h) | nv,
                                        std::memory_order_release, std::memory_order_relaxed)) {
          dowait = true;
        } else {
          waitp->thread->waitp = nullptr;
        }
      } else if ((v & waitp->how->slow_add_clear & IgnoreWaitingWritersMask(flags)) == 0) {
        // A reader joining the readers whose count lives in the queue head.
        if (mu_.compare_exchange_strong(
                v, (v & ClearDesignatedWakerMask(flags)) | kMuQueueLock | kMuReader,
                std::memory_order_acquire, std::memory_order_relaxed)) {
          PerThreadSynch* h = GetPerThreadSynch(v);
          h->readers += kMuOneReader;
          do {
            v = mu_.load(std::memory_order_relaxed);
          } while (!mu_.compare_exchange_weak(v, (v & ~kMuQueueLock) | kMuReader,
                                              std::memory_order_release,
                                              std::memory_order_relaxed));
          if (waitp->cond == nullptr || waitp->cond->Eval()) break;
          this->UnlockSlow(waitp);
          this->Block(waitp->thread);
          flags |= kMuBlockedBefore;
          c = 0;
        }
      } else if ((v & kMuQueueLock) == 0 &&
                 mu_.compare_exchange_strong(
                     v, (v & ClearDesignatedWakerMask(flags)) | kMuQueueLock | kMuWait,
                     std::memory_order_acquire, std::memory_order_relaxed)) {
        // Join the queue.
        PerThreadSynch* h = GetPerThreadSynch(v);
        PerThreadSynch* new_h = Enqueue(h, waitp, v, flags);
        if (new_h == nullptr) RAW_LOG(FATAL, "Enqueue to list failed");
        intptr_t wr_wait = 0;
        if (waitp->how == &kExclusiveS && (v & kMuReader) != 0) wr_wait = kMuWrWait;
        do {
          v = mu_.load(std::memory_order_relaxed);
        } while (!mu_.compare_exchange_weak(
            v, (v & (kMuLowMask & ~kMuQueueLock)) | kMuWait | wr_wait |
                   reinterpret_cast<intptr_t>(new_h),
            std::memory_order_release, std::memory_order_relaxed));
        dowait = true;
      }
      if (dowait) {
        this->Block(waitp->thread);
        flags |= kMuBlockedBefore;
        c = 0;
      }
    }
    RAW_CHECK(waitp->thread->waitp == nullptr || waitp->thread->suppress_fatal_errors,
              "detected illegal recursion into Mutex code");
    c = MutexDelay(c, kGentle);
  }
  RAW_CHECK(waitp->thread->waitp == nullptr || waitp->thread->suppress_fatal_errors,
            "detected illegal recursion into Mutex code");
  if ((v & kMuTraced) != 0) {
    PostSynchEvent(this, waitp->how == &kExclusiveS ? SYNCH_EV_LOCK_RETURNING
                                                     : SYNCH_EV_READERLOCK_RETURNING);
  }
}

void Mutex::Block(PerThreadSynch* s) {
  while (s->state.load(std::memory_order_acquire) == PerThreadSynch::kQueued) {
    if (!CoreInternalPerThreadSemWait(s->waitp->timeout)) {
      // Timed out: leave the queue, or wait until the unlocker that has taken this thread off
      // the queue has marked it available.
      this->TryRemove(s);
      int c = 0;
      while (s->state.load(std::memory_order_acquire) == PerThreadSynch::kQueued) {
        c = MutexDelay(c, kGentle);
        this->TryRemove(s);
      }
      s->waitp->timeout = KernelTimeout::Never();
      s->waitp->cond = nullptr;  // now it waits for the lock alone
    }
  }
  RAW_CHECK(s->waitp != nullptr || s->suppress_fatal_errors,
            "detected illegal recursion in Mutex code");
  s->waitp = nullptr;
}

void Mutex::TryRemove(PerThreadSynch* s) {
  ScopedDisableRescheduling disable_rescheduling;
  intptr_t v = mu_.load(std::memory_order_relaxed);
  // Only when nobody holds the lock and the queue is free.
  if ((v & (kMuWait | kMuQueueLock | kMuWriter | kMuReader)) != kMuWait ||
      !mu_.compare_exchange_strong(v, v | kMuQueueLock | kMuWriter, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
    return;
  }
  PerThreadSynch* h = GetPerThreadSynch(v);
  if (h != nullptr) {
    PerThreadSynch* pw = h;
    PerThreadSynch* w;
    if ((w = pw->next) != s) {
      do {
        if (!MuEquivalentWaiter(s, w)) {
          pw = SkipRun(w);  // a whole run of waiters not like s
        } else {
          RepairSkip(w, s);
          pw = w;
        }
      } while ((w = pw->next) != s && pw != h);
    }
    if (w == s) {
      h = Dequeue(h, pw);
      s->next = nullptr;
      s->state.store(PerThreadSynch::kAvailable, std::memory_order_release);
    }
  }
  intptr_t nv;
  do {
    v = mu_.load(std::memory_order_relaxed);
    nv = v & (kMuDesignatedWaker | kMuTraced);
    if (h != nullptr) {
      nv |= kMuWait | reinterpret_cast<intptr_t>(h);
      h->readers = 0;
      h->maybe_unlocking = false;
    }
  } while (!mu_.compare_exchange_weak(v, nv, std::memory_order_release,
                                      std::memory_order_relaxed));
}

PerThreadSynch* Mutex::Wakeup(PerThreadSynch* w) {
  PerThreadSynch* next = w->next;
  w->next = nullptr;
  w->state.store(PerThreadSynch::kAvailable, std::memory_order_release);
  CoreInternalPerThreadSemPost(w->thread_identity());
  return next;
}

void Mutex::UnlockSlow(SynchWaitParams* waitp) {
  ScopedDisableRescheduling disable_rescheduling;
  intptr_t v = mu_.load(std::memory_order_relaxed);
  this->AssertReaderHeld();
  CheckForMutexCorruption(v, "Unlock");
  if ((v & kMuTraced) != 0) {
    PostSynchEvent(this, (v & kMuWriter) != 0 ? SYNCH_EV_UNLOCK : SYNCH_EV_READERUNLOCK);
  }
  int c = 0;
  PerThreadSynch* w = nullptr;      // the first waiter chosen to wake
  PerThreadSynch* pw = nullptr;     // its predecessor
  PerThreadSynch* old_h = nullptr;  // the head at the last search
  const Condition* known_false = nullptr;  // the last condition found false
  PerThreadSynch* wake_list = kPerThreadSynchNull;
  PerThreadSynch** wake_tail = &wake_list;
  intptr_t wr_wait = 0;
  RAW_CHECK(waitp == nullptr || waitp->thread->waitp == nullptr ||
                waitp->thread->suppress_fatal_errors,
            "detected illegal recursion into Mutex code");

  for (;;) {
    v = mu_.load(std::memory_order_relaxed);
    if ((v & kMuWriter) != 0 && (v & (kMuWait | kMuDesignatedWaker)) != kMuWait &&
        waitp == nullptr) {
      // A writer with nobody to wake, or with a designated waker on its way.
      if (mu_.compare_exchange_strong(v, v & ~(kMuWrWait | kMuWriter), std::memory_order_release,
                                      std::memory_order_relaxed)) {
        return;
      }
    } else if ((v & (kMuReader | kMuWait)) == kMuReader && waitp == nullptr) {
      // A reader with no waiters.
      const intptr_t clear = ExactlyOneReader(v) ? kMuReader | kMuOneReader : kMuOneReader;
      if (mu_.compare_exchange_strong(v, v - clear, std::memory_order_release,
                                      std::memory_order_relaxed)) {
        return;
      }
    } else if ((v & kMuQueueLock) == 0 &&
               mu_.compare_exchange_strong(v, v | kMuQueueLock, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      if ((v & kMuWait) == 0) {
        // No waiters; this thread is releasing in order to wait.
        RAW_CHECK(waitp != nullptr, "UnlockSlow is confused");
        intptr_t nv;
        bool do_enqueue = true;
        do {
          v = mu_.load(std::memory_order_relaxed);
          const intptr_t new_readers = (v >= kMuOneReader) ? v - kMuOneReader : v;
          PerThreadSynch* new_h = nullptr;
          if (do_enqueue) {
            // A condition-variable waiter is queued once, on the condition variable.
            do_enqueue = (waitp->cv_word == nullptr);
            new_h = Enqueue(nullptr, waitp, new_readers, kMuConditionWait);
          }
          intptr_t clear = kMuWrWait | kMuWriter;
          if ((v & kMuWriter) == 0 && ExactlyOneReader(v)) clear = kMuWrWait | kMuReader;
          nv = v & kMuLowMask & ~clear & ~kMuQueueLock;
          if (new_h != nullptr) {
            nv |= kMuWait | reinterpret_cast<intptr_t>(new_h);
          } else {
            nv |= new_readers & kMuHighMask;
          }
        } while (!mu_.compare_exchange_weak(v, nv, std::memory_order_release,
                                            std::memory_order_relaxed));
        break;
      }

      PerThreadSynch* h = GetPerThreadSynch(v);
      if ((v & kMuReader) != 0 && (h->readers & kMuHighMask) > kMuOneReader) {
        // Not the last reader: only the count changes.
        h->readers -= kMuOneReader;
        intptr_t nv = v;
        if (waitp != nullptr) {
          PerThreadSynch* new_h = Enqueue(h, waitp, v, kMuConditionWait);
          RAW_CHECK(new_h != nullptr, "waiters disappeared during Enqueue()!");
          nv &= kMuLowMask;
          nv |= kMuWait | reinterpret_cast<intptr_t>(new_h);
        }
        mu_.store(nv, std::memory_order_release);  // v has no queue lock: this drops it
        break;
      }

      // The lock is becoming free and there are waiters.
      RAW_CHECK(old_h == nullptr || h->maybe_unlocking, "Mutex queue changed beneath us");
      if (old_h != nullptr && !old_h->skip_allowed) {
        // old_h was the terminator of the last search; it may be skipped past again.
        old_h->skip_allowed = true;
        RAW_CHECK(old_h->skip == nullptr, "illegal skip from head");
        if (h != old_h && MuEquivalentWaiter(old_h, old_h->next)) old_h->skip = old_h->next;
      }
      if (h->next->waitp->how == &kExclusiveS && IsUnconditioned(h->next->waitp)) {
        // The first waiter is a writer without a condition: it is the one to wake.
        pw = h;
        w = h->next;
        w->to_be_woken = true;
        wr_wait = kMuWrWait;
      } else if (w != nullptr && (w->waitp->how == &kExclusiveS || h == old_h)) {
        // Chosen in an earlier search, and nothing to add to it.
        if (pw == nullptr) pw = h;
      } else {
        if (old_h == h) {
          // Searched before and nothing new: nobody can be woken.
          intptr_t nv = v & ~(kMuReader | kMuWriter | kMuWrWait);
          h->readers = 0;
          h->maybe_unlocking = false;
          if (waitp != nullptr) {
            PerThreadSynch* new_h = Enqueue(h, waitp, v, kMuConditionWait);
            nv &= kMuLowMask;
            if (new_h != nullptr) nv |= kMuWait | reinterpret_cast<intptr_t>(new_h);
          }
          mu_.store(nv, std::memory_order_release);  // also drops the queue lock
          break;
        }

        // Search the waiters not searched yet, without the queue lock: this thread still holds
        // the mutex, and the only change others may make is to add waiters after the head.
        PerThreadSynch* w_walk;
        PerThreadSynch* pw_walk;
        if (old_h != nullptr) {
          pw_walk = old_h;
          w_walk = old_h->next;
        } else {
          pw_walk = nullptr;
          w_walk = h->next;
        }
        h->skip_allowed = false;  // h terminates this search
        RAW_CHECK(h->skip == nullptr, "illegal skip from head");
        h->maybe_unlocking = true;
        mu_.store(v, std::memory_order_release);  // drops the queue lock only
        old_h = h;

        while (pw_walk != h) {
          w_walk->to_be_woken = false;
          if (w_walk->waitp->cond == nullptr ||
              (w_walk->waitp->cond != known_false && w_walk->waitp->cond->Eval())) {
            if (w == nullptr) {
              w_walk->to_be_woken = true;
              w = w_walk;
              pw = pw_walk;
              if (w_walk->waitp->how == &kExclusiveS) {
                wr_wait = kMuWrWait;
                break;
              }
            } else if (w_walk->waitp->how == &kSharedS) {
              w_walk->to_be_woken = true;  // another reader to wake with w
            } else {
              wr_wait = kMuWrWait;  // a writer that must wait for the readers
            }
          } else {
            known_false = w_walk->waitp->cond;
          }
          if (w_walk->to_be_woken) {
            pw_walk = w_walk;
          } else {
            pw_walk = SkipRun(w_walk);
          }
          if (pw_walk != h) w_walk = pw_walk->next;
        }
        continue;  // take the queue lock again and wake what was found
      }

      RAW_CHECK(pw->next == w, "pw not w's predecessor");
      h = DequeueAllWakeable(h, pw, &wake_tail);
      intptr_t nv = (v & kMuTraced) | kMuDesignatedWaker;
      if (waitp != nullptr) h = Enqueue(h, waitp, v, kMuConditionWait);
      RAW_CHECK(wake_list != kPerThreadSynchNull, "unexpected empty wake list");
      if (h != nullptr) {
        h->readers = 0;
        h->maybe_unlocking = false;
        nv |= wr_wait | kMuWait | reinterpret_cast<intptr_t>(h);
        CurrentPerThreadSynch()->thread_identity()->waking_waiters = true;
      }
      mu_.store(nv, std::memory_order_release);  // also drops the queue lock
      break;
    }
    c = MutexDelay(c, kAggressive);
  }

  if (wake_list != kPerThreadSynchNull) {
    int64_t total_wait_cycles = 0;
    int64_t first_wait_cycles = 0;
    int waiter_count = 0;
    const int64_t now = CycleClock::Now();
    do {
      if (!wake_list->waits_on_condition) {
        const int64_t cycles_waited = now - wake_list->waitp->contention_start;
        total_wait_cycles += cycles_waited;
        if (waiter_count == 0) first_wait_cycles = cycles_waited;
        ++waiter_count;
        wake_list->waitp->contention_start = now;
        wake_list->waitp->report_contention = true;
      }
      wake_list = Wakeup(wake_list);
    } while (wake_list != kPerThreadSynchNull);
    if (total_wait_cycles > 0) {
      mutex_tracer("slow release", this, total_wait_cycles);
      submit_profile_data(total_wait_cycles);
      submit_unlock_profile_data(this, total_wait_cycles, first_wait_cycles, waiter_count);
    }
  }
  ThreadIdentity* identity = base_internal::CurrentThreadIdentityIfPresent();
  if (identity != nullptr) identity->waking_waiters = false;
}

void Mutex::Fer(PerThreadSynch* w) {
  ScopedDisableRescheduling disable_rescheduling;
  int c = 0;
  RAW_CHECK(w->waitp->cond == nullptr, "Mutex::Fer while waiting on Condition");
  RAW_CHECK(!w->waitp->timeout.has_timeout(), "Mutex::Fer while in timed wait");
  RAW_CHECK(w->waitp->cv_word == nullptr, "Mutex::Fer with pending CondVar queueing");
  for (;;) {
    intptr_t v = mu_.load(std::memory_order_relaxed);
    const intptr_t conflicting = kMuWriter | (w->waitp->how == &kExclusiveS ? kMuReader : 0);
    if ((v & conflicting) == 0) {
      // Free in the mode w needs: w takes the lock itself.
      w->next = nullptr;
      w->state.store(PerThreadSynch::kAvailable, std::memory_order_release);
      CoreInternalPerThreadSemPost(w->thread_identity());
      return;
    }
    if ((v & (kMuQueueLock | kMuWait)) == 0) {
      PerThreadSynch* new_h = Enqueue(nullptr, w->waitp, v, kMuConditionWait);
      RAW_CHECK(new_h != nullptr, "Enqueue failed");
      if (mu_.compare_exchange_strong(
              v, reinterpret_cast<intptr_t>(new_h) | (v & kMuLowMask) | kMuWait,
              std::memory_order_release, std::memory_order_relaxed)) {
        return;
      }
    } else if ((v & kMuQueueLock) == 0 &&
               mu_.compare_exchange_strong(v, v | kMuQueueLock | kMuWait,
                                           std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      PerThreadSynch* h = GetPerThreadSynch(v);
      PerThreadSynch* new_h = Enqueue(h, w->waitp, v, kMuConditionWait);
      RAW_CHECK(new_h != nullptr, "Enqueue failed");
      do {
        v = mu_.load(std::memory_order_relaxed);
      } while (!mu_.compare_exchange_weak(
          v, (v & kMuLowMask & ~kMuQueueLock) | kMuWait | reinterpret_cast<intptr_t>(new_h),
          std::memory_order_release, std::memory_order_relaxed));
      return;
    }
    c = MutexDelay(c, kGentle);
  }
}

void ReleasableMutexLock::Release() {
  RAW_CHECK(this->mu_ != nullptr, "ReleasableMutexLock::Release may only be called once");
  this->mu_->Unlock();
  this->mu_ = nullptr;
}

}  // namespace core
