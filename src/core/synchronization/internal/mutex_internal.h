// Pieces shared by the Mutex and CondVar slow paths: back-off between retries, the scoped
// rescheduling guards, and the calling thread's queue record.
#ifndef CORE_SYNCHRONIZATION_INTERNAL_MUTEX_INTERNAL_H_
#define CORE_SYNCHRONIZATION_INTERNAL_MUTEX_INTERNAL_H_

#include <cstdint>

#include "core/base/internal/thread_identity.h"

namespace core {

struct SynchWaitParams;

namespace synchronization_internal {

// Flags of the mutex slow paths.
inline constexpr int kMuBlockedBefore = 0x01;  // already slept once during this acquisition
inline constexpr int kMuConditionWait = 0x02;  // waits for a condition, or comes from a CondVar

// How hard a retry loop spins before yielding: unlockers spin more, since nobody can make progress
// until they do.
enum DelayMode { kAggressive = 0, kGentle = 1 };

// One back-off step of a retry loop that has run `c` times: a busy retry below the mode's spin
// limit, a yield at the limit, a short sleep after it (which starts the count again). Returns the
// next count. The thread may be rescheduled cooperatively while it yields or sleeps.
int32_t MutexDelay(int32_t c, DelayMode mode);

// Lock attempts of an exclusive acquisition before it queues (0 on a uniprocessor).
int MutexSpinAttempts();

// The calling thread's queue record, creating its identity if needed.
base_internal::PerThreadSynch* CurrentPerThreadSynch();

// Raises the calling thread's rescheduling-disabled depth for its scope, so that a cooperative
// scheduler does not switch the thread away while it may hold a queue lock.
class ScopedDisableRescheduling {
 public:
  ScopedDisableRescheduling();
  ~ScopedDisableRescheduling();
  ScopedDisableRescheduling(const ScopedDisableRescheduling&) = delete;
  ScopedDisableRescheduling& operator=(const ScopedDisableRescheduling&) = delete;

 private:
  bool disabled_;
};

// Queues the waiter of `waitp` on the condition variable named by its `cv_word` (clearing it);
// called from the mutex release that starts a condition-variable wait.
void CondVarEnqueue(SynchWaitParams* waitp);

}  // namespace synchronization_internal
}  // namespace core

#endif  // CORE_SYNCHRONIZATION_INTERNAL_MUTEX_INTERNAL_H_
