// The C-linkage hooks through which the core library waits, wakes, yields and reports.
//
// The core library defines each one weakly with the plain behaviour (process-private futex waits
// and wakes, sched_yield, nothing to record); the subsystems that own the real behaviour (threads,
// process runtime, failure handling, the allocator) define them strongly in their own
// directories, which replaces the defaults at link time without any change here.
#ifndef CORE_BASE_INTERNAL_PLATFORM_HOOKS_H_
#define CORE_BASE_INTERNAL_PLATFORM_HOOKS_H_

#include <string_view>

#include "core/base/internal/spinlock_wait.h"
#include "core/synchronization/internal/kernel_timeout.h"
#include "core/time/duration.h"

namespace core {
namespace base_internal {
struct ThreadIdentity;
}  // namespace base_internal
}  // namespace core

extern "C" {

// Per-thread semaphore: prepares the identity's waiter state (no pending wake-up).
void CoreInternalPerThreadSemInit(core::base_internal::ThreadIdentity* identity);
// Delivers one wake-up to the identity's thread.
void CoreInternalPerThreadSemPost(core::base_internal::ThreadIdentity* identity);
// Wakes the thread without delivering a wake-up, so that it re-checks its idle state.
void CoreInternalPerThreadSemPoke(core::base_internal::ThreadIdentity* identity);
// Consumes one wake-up of the calling thread (creating its identity if needed), waiting for it
// until `t`; false when the time-out expired first. Counts the thread as blocked meanwhile.
bool CoreInternalPerThreadSemWait(core::synchronization_internal::KernelTimeout t);

// Yields the processor.
void CoreInternalMutexYield();

// Sleeps for `duration`, resuming after interruptions with the time left; a non-positive duration
// returns at once.
void CoreInternalSleepFor(core::Duration duration);

// Called for a fatal usage error after "ERROR: " and the message went to standard error; records
// the message for the task's status and returns.
void CoreInternalReportFatalUsageError(std::string_view message);

}  // extern "C"

namespace tesk {
// Whether the task may be moved to another machine while it runs (the environment variable
// TESK_TASK_MIGRATION_ENABLED is exactly "true"); read once.
bool IsTeskTaskMigrationEnabled();
}  // namespace tesk

#endif  // CORE_BASE_INTERNAL_PLATFORM_HOOKS_H_
