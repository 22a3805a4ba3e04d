/*
 * Implements a per-thread counting semaphore on a futex word. Post raises the count and then wakes
 * the owner, while Wait takes one from the count or sleeps in the kernel as long as the word is
 * zero. Poke wakes without raising the count, which sends the owner once more round its loop and
 * through the idle check.
 */
#include "core/synchronization/internal/futex_waiter.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/internal/malloc_extension.h"
#include "core/base/internal/raw_logging.h"

namespace core {
namespace synchronization_internal {

namespace {

using base_internal::ThreadIdentity;

// The private flag limits matching to threads of this process. The last argument matters only to
// the bitset operations, so the plain ones pass 0.
long FutexCall(std::atomic<int32_t>* word, int op, int32_t value, const struct timespec* timeout,
               uint32_t bits) {
  return syscall(SYS_futex, reinterpret_cast<int32_t*>(word), op | FUTEX_PRIVATE_FLAG, value,
                 timeout, nullptr, bits);
}

// Waits that restart this often are reported, and the wait goes on.
bool IsSpinReportCount(int count) {
  return count == 100 || count == 1000 || count == 10000 || count == 100000;
}

}  // namespace

void WaiterBase::MaybeBecomeIdle() {
  ThreadIdentity* identity = base_internal::CurrentThreadIdentityIfPresent();
  if (identity == nullptr) return;
  const bool idle = identity->idle.load(std::memory_order_relaxed);
  const int ticker = identity->tick_count.load(std::memory_order_relaxed);
  const int wait_start = identity->wait_start_tick.load(std::memory_order_relaxed);
  // With a wait that began at tick 100, tick 160 is not enough and tick 161 marks the thread idle.
  // The idle flag then keeps later passes from calling the allocator again.
  if (!idle && ticker - wait_start > kIdlePeriods) {
    identity->idle.store(true, std::memory_order_relaxed);
    core::base_internal::CallMarkThreadIdle();
  }
}

FutexWaiter* FutexWaiter::GetWaiter(ThreadIdentity* identity) {
  static_assert(sizeof(FutexWaiter) <= sizeof(identity->waiter_state.data));
  static_assert(alignof(FutexWaiter) <= alignof(ThreadIdentity::WaiterState));
  return reinterpret_cast<FutexWaiter*>(identity->waiter_state.data);
}

int FutexWaiter::WaitUntil(int32_t value, KernelTimeout t) {
  long rc;
  if (!t.has_timeout()) {
    rc = FutexCall(&futex_, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, value, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
  } else if (t.is_relative_timeout() && KernelTimeout::SupportsSteadyClock()) {
    // The kernel measures a relative FUTEX_WAIT on the monotonic clock.
    const struct timespec rel = t.MakeRelativeTimespec();
    // The remaining time is computed anew on each call from the stored deadline, so restarts do
    // not lengthen the wait.
    rc = FutexCall(&futex_, FUTEX_WAIT, value, &rel, 0);
  } else {
    const struct timespec abs = t.MakeAbsTimespec();
    rc = FutexCall(&futex_, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, value, &abs,
                   FUTEX_BITSET_MATCH_ANY);
  }
  return rc < 0 ? -errno : 0;
}

bool FutexWaiter::Wait(KernelTimeout t) {
  bool first_pass = true;
  int restarts = 0;
  while (true) {
    int32_t x = futex_.load(std::memory_order_relaxed);
    while (x != 0) {
      // A failed exchange reloads x, so the inner loop ends if the count has dropped to zero.
      // Acquire pairs with the release in Post, making the poster's earlier writes visible here.
      if (futex_.compare_exchange_weak(x, x - 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    if (!first_pass) MaybeBecomeIdle();
    const int err = WaitUntil(0, t);
    // EAGAIN means the word was no longer zero when the kernel compared it, so a Post arrived
    // after the load above. Going round again picks it up instead of sleeping through it.
    if (err == 0 || err == -EINTR || err == -EAGAIN) {
      ++restarts;
      if (IsSpinReportCount(restarts)) {
        RAW_LOG(WARNING, "Waiter::Wait: spinning: %d", restarts);
      }
    } else if (err == -ETIMEDOUT) {
      return false;
    } else {
      RAW_LOG(FATAL, "Futex operation failed with error %d\n", err);
    }
    first_pass = false;
  }
}

void FutexWaiter::WakeOne() {
  if (FutexCall(&futex_, FUTEX_WAKE, 1, nullptr, 0) < 0) {
    RAW_LOG(FATAL, "Futex operation failed with error %d\n", -errno);
  }
}

void FutexWaiter::Post() {
  // The count must rise before the wake. An owner that is about to sleep then finds a non-zero
  // word and does not block.
  futex_.fetch_add(1, std::memory_order_release);
  WakeOne();
}

void FutexWaiter::Poke() { WakeOne(); }

}  // namespace synchronization_internal
}  // namespace core
