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
#include <limits>
#include <new>

#include "core/base/internal/raw_logging.h"
#include "core/base/internal/thread_identity.h"

namespace {

long Futex(void* word, int op, uint32_t value) {
  return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

// The futex word of the per-thread semaphore: pending wake-ups, first in the waiter state.
std::atomic<int32_t>* SemaphoreWord(core::base_internal::ThreadIdentity* identity) {
  static_assert(sizeof(std::atomic<int32_t>) <= sizeof(identity->waiter_state.data));
  return reinterpret_cast<std::atomic<int32_t>*>(identity->waiter_state.data);
}

void WakeSemaphoreWord(core::base_internal::ThreadIdentity* identity) {
  long rc = Futex(SemaphoreWord(identity), FUTEX_WAKE, 1);
  if (rc < 0) {
    RAW_LOG(FATAL, "Futex operation failed with error %d\n", -errno);
  }
}

}  // namespace

extern "C" {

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

__attribute__((weak)) void CoreInternalPerThreadSemInit(
    core::base_internal::ThreadIdentity* identity) {
  new (SemaphoreWord(identity)) std::atomic<int32_t>(0);
}

__attribute__((weak)) void CoreInternalPerThreadSemPost(
    core::base_internal::ThreadIdentity* identity) {
  SemaphoreWord(identity)->fetch_add(1, std::memory_order_release);
  WakeSemaphoreWord(identity);
}

__attribute__((weak)) void CoreInternalPerThreadSemPoke(
    core::base_internal::ThreadIdentity* identity) {
  WakeSemaphoreWord(identity);
}

__attribute__((weak)) void CoreInternalMutexYield() { sched_yield(); }

__attribute__((weak)) void CoreInternalSleepFor(core::Duration duration) {
  // One nanosleep covers at most the largest time_t seconds; longer sleeps take several.
  constexpr core::Duration kMaxSleep = core::Seconds(std::numeric_limits<time_t>::max());
  while (duration > core::ZeroDuration()) {
    const core::Duration piece = duration < kMaxSleep ? duration : kMaxSleep;
    timespec request = core::ToTimespec(piece);
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
    duration -= piece;
  }
}

__attribute__((weak)) void CoreInternalReportFatalUsageError(std::string_view) {}

}  // extern "C"
