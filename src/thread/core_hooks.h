// The threads library's versions of the core library's wait hooks (core/base/internal/
// platform_hooks.h and spinlock_wait.h): the per-thread semaphore, the sleep, the mutex yield and
// the spin-lock wait and wake.
//
// A thread bound to a schedulable (thread/scheduling/) waits through its domain instead of the
// kernel; a long sleep or a cooperative spin-lock wait is a potentially blocking region of its
// domain. Where the production kernel offers switch-to, the semaphore parks its waiter in a
// switch-to wait and the poster resumes it directly, unless the environment variable
// DISABLE_SWITCHTO_BASED_PER_THREAD_SEM is exactly "1" (decided on first use and kept).
//
// The hooks run inside mutex and spin-lock slow paths: they allocate nothing; the sleep and the
// spin-lock hooks keep errno. Their object file is always linked with the library (an --undefined
// anchor), so the core library's weak defaults never win in a program that links it.
#ifndef THREAD_CORE_HOOKS_H_
#define THREAD_CORE_HOOKS_H_

#include <atomic>
#include <cstdint>

#include "core/base/internal/thread_identity.h"

namespace thread {
namespace internal {

// How the per-thread semaphore waits: 0 not yet decided, 1 switch-to allowed, 2 disabled.
enum SwitchToSemMode : int {
  kSwitchToUndecided = 0,
  kSwitchToAllowed = 1,
  kSwitchToDisabled = 2,
};

// The process's mode, deciding it if needed.
int PerThreadSemSwitchToMode();
// Whether the semaphore uses switch-to: allowed and available.
bool PerThreadSemUsesSwitchTo();

// The semaphore's state inside the identity's waiter storage: the count is the futex word of the
// plain path as well; under switch-to it is -1 while the owner is parked in a switch-to wait on
// `target` (its QTID).
struct PerThreadSemState {
  std::atomic<int32_t> count;
  int32_t unused;
  int64_t target;
};

PerThreadSemState* SemState(core::base_internal::ThreadIdentity* identity);

}  // namespace internal
}  // namespace thread

#endif  // THREAD_CORE_HOOKS_H_
