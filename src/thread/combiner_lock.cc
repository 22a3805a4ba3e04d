#include "thread/combiner_lock.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <immintrin.h>

#include <climits>

#include "core/base/internal/cycleclock.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock_wait.h"
#include "base/synchronization_profiling.h"

namespace thread {
namespace internal {
namespace {

constexpr uint64_t kHeld = 1;
constexpr int kSpinPasses = 10000;
// Pauses between two looks of a queued waiter at the lock word and its record, some microseconds.
// A waiter whose record is queued has nothing to do until a holder runs it, and every look at the
// lock word pulls that line away from the holder; a waiter that looks again at once after its
// record ran also comes straight back to contend. Polling at this pace leaves the lock and its
// data with the thread that holds it, which is where a contended lock gains most.
constexpr int kPausesPerPass = 256;
constexpr int kMaxRunBeforeRefill = 15;
constexpr uint32_t kSleeper = 1;
constexpr uint32_t kReleaseStep = 2;

int64_t HalfCycles() { return core::base_internal::CycleClock::Now() / 2; }

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns) {
  const int saved_errno = errno;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
  ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &ts,
          nullptr, 0);
  errno = saved_errno;
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  const int saved_errno = errno;
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
  errno = saved_errno;
}

}  // namespace

CombinerLock::~CombinerLock() {
  if (queue_.load(std::memory_order_relaxed) != 0) {
    RAW_LOG(FATAL, "Check %s failed: %s", "queue_.load(std::memory_order_relaxed) == 0",
            "queue not empty");
  }
}

void CombinerLock::RunStack(Request* r, Hold* hold) {
  while (r != nullptr) {
    Request* next = r->next;  // read first: once done is set the record may vanish
    hold->start_sum += r->start;
    if (hold->records == 0 || r->start < hold->earliest) hold->earliest = r->start;
    ++hold->records;
    r->result = r->fn(r->arg);
    r->done.store(1, std::memory_order_release);
    ++hold->run;
    r = next;
  }
}

int64_t CombinerLock::Serve(uint64_t taken, Function fn, void* arg) {
  Hold hold;
  RunStack(reinterpret_cast<Request*>(taken), &hold);
  if (hold.run <= kMaxRunBeforeRefill && queue_.load(std::memory_order_relaxed) != kHeld) {
    const uint64_t more = queue_.exchange(kHeld, std::memory_order_acq_rel);
    RunStack(reinterpret_cast<Request*>(more & ~kHeld), &hold);
  }
  int64_t result = 0;
  if (fn != nullptr) {
    result = fn(arg);
    ++hold.run;
  }
  // Records queued meanwhile stay in the word for the next holder.
  Release(queue_.fetch_and(~kHeld, std::memory_order_release), hold);
  return result;
}

void CombinerLock::Release(uint64_t old, const Hold& hold) {
  if ((old & ~kHeld) == 0 && hold.run < 2) return;
  uint32_t f = futex_.load(std::memory_order_relaxed);
  while (!futex_.compare_exchange_weak(f, (f + kReleaseStep) & ~kSleeper,
                                       std::memory_order_release, std::memory_order_relaxed)) {
  }
  if ((f & kSleeper) != 0) {
    FutexWakeAll(&futex_);
    const int64_t end = HalfCycles();
    base::SubmitMutexUnlockProfileData(this, end * hold.records - hold.start_sum,
                                       hold.records == 0 ? 0 : end - hold.earliest, 0);
  }
}

int64_t CombinerLock::ExecuteLocked(Function fn, void* arg) {
  // Free with nothing queued: take it, and unless a record arrived at once (which the holder
  // serves first), run the function inline and release.
  uint64_t v = 0;
  if (queue_.compare_exchange_strong(v, kHeld, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    if (queue_.load(std::memory_order_relaxed) != kHeld) return Serve(0, fn, arg);
    const int64_t result = fn(arg);
    uint64_t held = kHeld;
    if (!queue_.compare_exchange_strong(held, 0, std::memory_order_release,
                                        std::memory_order_relaxed)) {
      Hold hold;
      hold.run = 1;
      Release(queue_.fetch_and(~kHeld, std::memory_order_release), hold);
    }
    return result;
  }
  return ExecuteContended(fn, arg, v);
}

int64_t CombinerLock::ExecuteContended(Function fn, void* arg, uint64_t v) {
  Request self;
  bool queued = false;
  int passes = 0;
  for (;;) {
    if (queued && self.done.load(std::memory_order_acquire) == 1) break;
    if ((v & kHeld) == 0) {
      if (!queue_.compare_exchange_weak(v, kHeld, std::memory_order_acquire,
                                        std::memory_order_acquire)) {
        continue;
      }
      // Holding: what the word held is served first, our own record among it if queued.
      if (!queued) return Serve(v, fn, arg);
      Serve(v, nullptr, nullptr);
      continue;  // our record has run: it was in the stack we took, or an earlier holder ran it
    }
    if (!queued) {
      self.next = reinterpret_cast<Request*>(v & ~kHeld);
      self.done.store(0, std::memory_order_relaxed);
      self.fn = fn;
      self.arg = arg;
      self.start = HalfCycles();
      self.result = 0;
      if (queue_.compare_exchange_weak(v, reinterpret_cast<uint64_t>(&self) | kHeld,
                                       std::memory_order_release, std::memory_order_acquire)) {
        queued = true;
        v = queue_.load(std::memory_order_acquire);
      }
      continue;
    }
    for (int i = 0; i < kPausesPerPass; ++i) _mm_pause();  // leaves the core to a sibling thread
    if (++passes > kSpinPasses) {
      uint32_t f = futex_.load(std::memory_order_relaxed);
      if ((f & kSleeper) == 0 &&
          !futex_.compare_exchange_strong(f, f | kSleeper, std::memory_order_relaxed)) {
        v = queue_.load(std::memory_order_acquire);
        continue;
      }
      if (self.done.load(std::memory_order_acquire) != 1) {
        FutexWait(&futex_, f | kSleeper, core::base_internal::SpinLockSuggestedDelayNS(1));
      }
    }
    v = queue_.load(std::memory_order_acquire);
  }
  base::SubmitMutexProfileData(HalfCycles() - self.start);
  return self.result;
}

}  // namespace internal
}  // namespace thread
