#include "pcmalloc/internal/cpu_local_lock.h"

#include <sched.h>
#include <time.h>

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

// The holder is a thread of the same CPU that was preempted, or one moved away that runs on: a
// few reads cover the second, a yield lets the first run, and sleeps let it run under a waiter of
// higher priority.
constexpr int kSpinReads = 64;
constexpr int kYields = 4;
constexpr long kSleepNanos = 50 * 1000;

}  // namespace

void CpuLocalLock::SlowLock() {
  for (int round = 0;; ++round) {
    for (int i = 0; i < kSpinReads && held_.load(std::memory_order_relaxed); ++i) {
      __builtin_ia32_pause();
    }
    if (!held_.load(std::memory_order_relaxed) &&
        !held_.exchange(true, std::memory_order_acquire)) {
      return;
    }
    if (round < kYields) {
      sched_yield();
    } else {
      const timespec step = {0, kSleepNanos};
      nanosleep(&step, nullptr);
    }
  }
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
