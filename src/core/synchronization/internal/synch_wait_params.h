// SynchWaitParams: what a thread blocked in a Mutex or CondVar waits for. It lives on the waiting
// thread's stack for the whole wait and is reached from the thread's PerThreadSynch (`waitp`) by
// the threads that queue, search and wake waiters.
#ifndef CORE_SYNCHRONIZATION_INTERNAL_SYNCH_WAIT_PARAMS_H_
#define CORE_SYNCHRONIZATION_INTERNAL_SYNCH_WAIT_PARAMS_H_

#include <atomic>
#include <cstdint>

#include "core/base/internal/cycleclock.h"
#include "core/base/internal/thread_identity.h"
#include "core/synchronization/condition.h"
#include "core/synchronization/internal/kernel_timeout.h"
#include "core/synchronization/mutex.h"

namespace core {

struct SynchWaitParams {
  SynchWaitParams(MuHow how_arg, const Condition* cond_arg,
                  synchronization_internal::KernelTimeout timeout_arg, Mutex* cv_mutex_arg,
                  base_internal::PerThreadSynch* thread_arg, std::atomic<intptr_t>* cv_word_arg)
      : how(how_arg),
        cond(cond_arg),
        timeout(timeout_arg),
        cv_mutex(cv_mutex_arg),
        thread(thread_arg),
        cv_word(cv_word_arg),
        contention_start(base_internal::CycleClock::Now()),
        report_contention(false) {}

  const MuHowS* how;  // the kind of acquisition wanted
  // The condition waited for, or null. Cleared when the time-out expires; left set when the
  // condition was found true at acquisition.
  const Condition* cond;
  // Set to never once it has expired.
  synchronization_internal::KernelTimeout timeout;
  Mutex* const cv_mutex;  // the mutex to take again after a condition-variable wait, else null
  base_internal::PerThreadSynch* const thread;  // the waiting thread
  // The condition variable's word to queue on when the mutex is released; null otherwise and
  // after that queueing.
  std::atomic<intptr_t>* cv_word;
  int64_t contention_start;  // cycle-clock time at which the contention began
  bool report_contention;    // set by the waker: report the wait once the lock is held
};

}  // namespace core

#endif  // CORE_SYNCHRONIZATION_INTERNAL_SYNCH_WAIT_PARAMS_H_
