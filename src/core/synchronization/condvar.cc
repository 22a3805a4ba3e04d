/*
 * Queues waiting threads on a circular list whose newest member is held in cv_, together with a
 * queue-lock bit and a trace bit. A wait goes through WaitCommon, which has the mutex's UnlockSlow
 * release the mutex and queue the thread, sleeps until its state leaves kQueued and then locks the
 * mutex again. Signal and SignalAll take threads off the list and pass them to Wakeup, while a
 * timed-out thread takes itself off with Remove. Changing the list needs the queue-lock bit,
 * except in SignalAll, which detaches the whole list in one exchange.
 */
#include "core/synchronization/condvar.h"

#include "core/base/internal/platform_hooks.h"
#include "core/base/internal/raw_logging.h"
#include "core/synchronization/internal/mutex_internal.h"
#include "core/synchronization/internal/synch_event.h"
#include "core/synchronization/internal/synch_wait_params.h"

namespace core {

using base_internal::PerThreadSynch;
using synchronization_internal::CurrentPerThreadSynch;
using synchronization_internal::kGentle;
using synchronization_internal::KernelTimeout;
using synchronization_internal::MutexDelay;
using synchronization_internal::ScopedDisableRescheduling;

CondVar::~CondVar() {
  if ((cv_.load(std::memory_order_relaxed) & kCvTraced) != 0) {
    ForgetSynchEvent(&cv_, kCvTraced, kCvQueueLock);
  }
}

// Spins until it sets the queue-lock bit and returns the word as it was before, with that bit
// clear. The caller unlocks by storing a new word without the bit.
intptr_t CondVar::LockQueue() {
  int c = 0;
  for (;;) {
    intptr_t v = cv_.load(std::memory_order_relaxed);
    if ((v & kCvQueueLock) == 0 &&
        cv_.compare_exchange_strong(v, v | kCvQueueLock, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return v;
    }
    c = MutexDelay(c, kGentle);
  }
}

namespace synchronization_internal {

void CondVarEnqueue(SynchWaitParams* waitp) {
  // Clear cv_word first, so that a later move to the mutex queue (Fer) enqueues normally.
  std::atomic<intptr_t>* cv_word = waitp->cv_word;
  waitp->cv_word = nullptr;

  int c = 0;
  intptr_t v = cv_word->load(std::memory_order_relaxed);
  while ((v & CondVar::kCvQueueLock) != 0 ||
         !cv_word->compare_exchange_weak(v, v | CondVar::kCvQueueLock, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
    c = MutexDelay(c, kGentle);
    v = cv_word->load(std::memory_order_relaxed);
  }
  RAW_CHECK(waitp->thread->waitp == nullptr, "waiting when shouldn't be");
  waitp->thread->waitp = waitp;
  PerThreadSynch* h = reinterpret_cast<PerThreadSynch*>(v & ~CondVar::kCvLowMask);
  if (h == nullptr) {
    waitp->thread->next = waitp->thread;
  } else {
    // The newest waiter points to the oldest. With A then B queued, h is B and B->next is A;
    // adding C gives C->next = A and B->next = C, and C goes into the word.
    waitp->thread->next = h->next;
    h->next = waitp->thread;
  }
  // Must precede the store that publishes the thread: a signaller could otherwise set kAvailable
  // first and have it overwritten, leaving the thread asleep.
  waitp->thread->state.store(PerThreadSynch::kQueued, std::memory_order_relaxed);
  cv_word->store((v & CondVar::kCvTraced) | reinterpret_cast<intptr_t>(waitp->thread),
                 std::memory_order_release);
}

}  // namespace synchronization_internal

bool CondVar::WaitCommon(Mutex* mutex, KernelTimeout t) {
  bool rc = false;
  const intptr_t mutex_v = mutex->mu_.load(std::memory_order_relaxed);
  // The caller holds the mutex, so the writer bit tells its mode, which is needed to lock it the
  // same way at the end.
  MuHow how = (mutex_v & synchronization_internal::kMuWriter) != 0 ? &kExclusiveS : &kSharedS;

  const intptr_t v = cv_.load(std::memory_order_relaxed);
  synchronization_internal::cond_var_tracer("Wait", this);
  if ((v & kCvTraced) != 0) PostSynchEvent(this, SYNCH_EV_WAIT);

  SynchWaitParams waitp(how, nullptr, t, mutex, CurrentPerThreadSynch(), &cv_);
  // Releases the mutex and, in the same step, queues this thread here.
  mutex->UnlockSlow(&waitp);

  // The state, not the semaphore, decides when the wait is over, so a wake-up that leaves the
  // thread queued goes round again.
  while (waitp.thread->state.load(std::memory_order_acquire) == PerThreadSynch::kQueued) {
    if (!CoreInternalPerThreadSemWait(t)) {
      // Timed out. If a signaller has already taken this thread off the list, its wake-up is on
      // the way: keep waiting for it, without a time-out.
      t = KernelTimeout::Never();
      // If the thread is still listed, Remove sets kAvailable and the loop ends. The result is
      // true either way, even when a signal arrives at the same moment.
      this->Remove(waitp.thread);
      rc = true;
    }
  }

  RAW_CHECK(waitp.thread->waitp != nullptr, "not waiting when should be");
  waitp.thread->waitp = nullptr;
  synchronization_internal::cond_var_tracer("Unwait", this);
  if ((v & kCvTraced) != 0) PostSynchEvent(this, SYNCH_EV_WAIT_RETURNING);

  // Take the mutex again in the same mode.
  mutex->LockSlow(how, nullptr,
                  synchronization_internal::kMuBlockedBefore |
                      synchronization_internal::kMuConditionWait);
  return rc;
}

void CondVar::Wait(Mutex* mu) { WaitCommon(mu, KernelTimeout::Never()); }

bool CondVar::WaitWithTimeout(Mutex* mu, Duration timeout) {
  return WaitCommon(mu, KernelTimeout(timeout));
}

bool CondVar::WaitWithDeadline(Mutex* mu, Time deadline) {
  return WaitCommon(mu, KernelTimeout(deadline));
}

void CondVar::Remove(PerThreadSynch* s) {
  ScopedDisableRescheduling disable_rescheduling;
  intptr_t v = LockQueue();
  PerThreadSynch* h = reinterpret_cast<PerThreadSynch*>(v & ~kCvLowMask);
  if (h != nullptr) {
    // The list is singly linked, so the predecessor of s has to be found; the walk ends at h when
    // s is not there.
    PerThreadSynch* w = h;
    while (w->next != s && w->next != h) w = w->next;
    if (w->next == s) {
      w->next = s->next;
      // Removing the newest makes its predecessor the newest: with A then B queued, taking out B
      // leaves A pointing to itself.
      if (h == s) h = (w == s) ? nullptr : w;
      s->next = nullptr;
      s->state.store(PerThreadSynch::kAvailable, std::memory_order_release);
    }
  }
  cv_.store((v & kCvTraced) | reinterpret_cast<intptr_t>(h), std::memory_order_release);
}

void CondVar::Wakeup(PerThreadSynch* w) {
  if (!w->waitp->timeout.has_timeout() && w->waitp->cv_mutex != nullptr) {
    // Untimed: hand the waiter to the mutex, which wakes it when it can take the lock.
    w->waitp->cv_mutex->Fer(w);
  } else {
    // Timed waiters must be able to see their own time-out: wake them directly.
    w->next = nullptr;
    // Must come before the post, or the woken thread could still read kQueued and go back to sleep
    // with the post used up.
    w->state.store(PerThreadSynch::kAvailable, std::memory_order_release);
    CoreInternalPerThreadSemPost(w->thread_identity());
  }
}

void CondVar::Signal() {
  ScopedDisableRescheduling disable_rescheduling;
  int c = 0;
  // A zero word means no waiters and no tracing, so there is nothing to do.
  for (intptr_t v = cv_.load(std::memory_order_relaxed); v != 0;
       v = cv_.load(std::memory_order_relaxed)) {
    if ((v & kCvQueueLock) == 0 &&
        cv_.compare_exchange_strong(v, v | kCvQueueLock, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      PerThreadSynch* h = reinterpret_cast<PerThreadSynch*>(v & ~kCvLowMask);
      PerThreadSynch* w = nullptr;
      if (h != nullptr) {
        w = h->next;  // the oldest waiter
        if (w == h) {
          h = nullptr;
        } else {
          h->next = w->next;
        }
      }
      // Unlocks the queue before Wakeup, which may go on into the mutex.
      cv_.store((v & kCvTraced) | reinterpret_cast<intptr_t>(h), std::memory_order_release);
      if (w != nullptr) {
        Wakeup(w);
        synchronization_internal::cond_var_tracer("Signal wakeup", this);
      }
      if ((v & kCvTraced) != 0) PostSynchEvent(this, SYNCH_EV_SIGNAL);
      return;
    }
    c = MutexDelay(c, kGentle);
  }
}

void CondVar::SignalAll() {
  int c = 0;
  for (intptr_t v = cv_.load(std::memory_order_relaxed); v != 0;
       v = cv_.load(std::memory_order_relaxed)) {
    // Take the whole list at once and walk it privately.
    if ((v & kCvQueueLock) == 0 &&
        cv_.compare_exchange_strong(v, v & kCvTraced, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      PerThreadSynch* h = reinterpret_cast<PerThreadSynch*>(v & ~kCvLowMask);
      if (h != nullptr) {
        PerThreadSynch* w;
        PerThreadSynch* n = h->next;
        // Starts at the oldest waiter and ends with h, the newest.
        do {
          w = n;
          n = n->next;  // read before w may go away
          Wakeup(w);
        } while (w != h);
        synchronization_internal::cond_var_tracer("SignalAll wakeup", this);
      }
      if ((v & kCvTraced) != 0) PostSynchEvent(this, SYNCH_EV_SIGNALALL);
      return;
    }
    c = MutexDelay(c, kGentle);
  }
}

}  // namespace core
