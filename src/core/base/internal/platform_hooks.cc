// Weak default definitions of the core library's platform hooks.
#include "core/base/internal/platform_hooks.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/malloc_extension.h"
#include "core/base/internal/thread_identity.h"
#include "core/synchronization/internal/futex_waiter.h"

namespace {

using core::base_internal::ThreadIdentity;
using core::synchronization_internal::FutexWaiter;

// FUTEX_PRIVATE_FLAG limits the wait queue to this process, so both sides must pass it for a wake
// to find its waiter. The null time-out lets a wait last until a wake, a signal or a changed word
// ends it.
long Futex(void* word, int op, uint32_t value) {
  return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

}  // namespace

extern "C" {

// The kernel compares *w with `value` and queues the thread as one step with respect to wakes. If
// the word changed after the caller read it, the call returns at once instead of sleeping through
// a wake that has already happened. Returning proves nothing about the word, so the caller must
// load it again, as SpinLock::SlowLock does.
__attribute__((weak)) void CoreInternalSpinLockDelay(
    std::atomic<uint32_t>* w, uint32_t value, int /*loop*/,
    core::base_internal::SchedulingMode /*scheduling_mode*/) {
  const int saved_errno = errno;
  Futex(w, FUTEX_WAIT, value);
  errno = saved_errno;
}

__attribute__((weak)) void CoreInternalSpinLockWake(std::atomic<uint32_t>* w, bool all) {
  const int saved_errno = errno;
  Futex(w, FUTEX_WAKE, all ? INT32_MAX : 1);
  errno = saved_errno;
}

__attribute__((weak)) void CoreInternalPerThreadSemInit(ThreadIdentity* identity) {
  // Only constructs the waiter in the storage GetWaiter returns for the identity, so this must run
  // before the first Post, Poke or Wait on it.
  new (FutexWaiter::GetWaiter(identity)) FutexWaiter();
}

__attribute__((weak)) void CoreInternalPerThreadSemPost(ThreadIdentity* identity) {
  FutexWaiter::GetWaiter(identity)->Post();
}

__attribute__((weak)) void CoreInternalPerThreadSemPoke(ThreadIdentity* identity) {
  FutexWaiter::GetWaiter(identity)->Poke();
}

__attribute__((weak)) bool CoreInternalPerThreadSemWait(
    core::synchronization_internal::KernelTimeout t) {
  ThreadIdentity* identity = core::base_internal::CurrentThreadIdentityIfPresent();
  if (identity == nullptr) identity = core::synchronization_internal::CreateThreadIdentity();

  // Mark the wait for the ticker's idle detection; a start tick of 0 would read as "not waiting".
  const int ticker = identity->tick_count.load(std::memory_order_relaxed);
  identity->wait_start_tick.store(ticker != 0 ? ticker : 1, std::memory_order_relaxed);
  identity->idle.store(false, std::memory_order_relaxed);
  if (identity->blocked_counter != nullptr) {
    identity->blocked_counter->fetch_add(1, std::memory_order_relaxed);
  }

  const bool woken = FutexWaiter::GetWaiter(identity)->Wait(t);

  // The flag was cleared before the wait, so true here means it was set while the thread waited,
  // and the thread has to be marked busy again before the flag is dropped.
  if (identity->idle.load(std::memory_order_relaxed)) {
    core::base_internal::CallMarkThreadBusy();
  }
  identity->idle.store(false, std::memory_order_relaxed);
  identity->wait_start_tick.store(0, std::memory_order_relaxed);
  if (identity->blocked_counter != nullptr) {
    identity->blocked_counter->fetch_sub(1, std::memory_order_relaxed);
  }
  return woken;
}

__attribute__((weak)) void CoreInternalMutexYield() { sched_yield(); }

__attribute__((weak)) void CoreInternalSleepFor(core::Duration duration) {
  // One nanosleep covers at most the largest time_t seconds; longer sleeps take several.
  constexpr core::Duration kMaxSleep = core::Seconds(std::numeric_limits<time_t>::max());
  // Leaves before the blocked counter is touched, so the add and the subtract below stay paired.
  if (duration <= core::ZeroDuration()) return;
  // The thread counts as blocked while it sleeps.
  ThreadIdentity* identity = core::base_internal::CurrentThreadIdentityIfPresent();
  std::atomic<int32_t>* blocked = identity != nullptr ? identity->blocked_counter : nullptr;
  if (blocked != nullptr) blocked->fetch_add(1, std::memory_order_relaxed);
  while (duration > core::ZeroDuration()) {
    const core::Duration piece = duration < kMaxSleep ? duration : kMaxSleep;
    timespec request = core::ToTimespec(piece);
    // nanosleep stores the time left in `request` when a signal interrupts it, so a 5 s sleep
    // interrupted after 2 s goes on for 3 s. Any other error ends this piece.
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
    duration -= piece;
  }
  if (blocked != nullptr) blocked->fetch_sub(1, std::memory_order_relaxed);
}

__attribute__((weak)) void CoreInternalReportFatalUsageError(std::string_view) {}

}  // extern "C"

namespace tesk {

__attribute__((weak)) bool IsTeskTaskMigrationEnabled() {
  // The initialiser of a local static runs once even when first calls race, so a later change of
  // the environment has no effect. An unset variable, "1" and "TRUE" all give false.
  static const bool enabled = [] {
    const char* value = getenv("TESK_TASK_MIGRATION_ENABLED");
    return value != nullptr && strcmp(value, "true") == 0;
  }();
  return enabled;
}

}  // namespace tesk
