/*
 * Hands unused pages at the low end of a thread's stack back to the kernel, paced by a
 * process-wide counter. The constructor records the calling thread's stack bounds and starts the
 * ticker; ReduceMemoryUsage compares the counter with the value it last saw and goes on to the
 * madvise step only on a change. InitTicker has to come before IncrementTicker, which uses
 * ticker_call unchecked.
 */
#include "thread/stack_reclaimer.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "base/mlock_flags.h"
#include "core/log/log.h"
#include "core/time/clock.h"
#include "thread/timed_call.h"

CORE_FLAG(bool, thread_reclaim_stacks, true,
          "When supported, enable reclaim of unused thread stack memory.");

namespace thread {
namespace internal {
namespace {

constexpr double kTickSeconds = 0.5;
constexpr size_t kBelowStackPointerBytes = 128;

std::atomic<int> ticker{0};
std::atomic<bool> ticker_started{false};
TimedCall* ticker_call = nullptr;

double NowSeconds() { return core::ToUnixMicros(core::Now()) / 1e6; }

}  // namespace

void IncrementTicker() {
  ticker.fetch_add(1, std::memory_order_relaxed);
  ticker_call->Set(NowSeconds() + kTickSeconds, &IncrementTicker, /*no_wait=*/true);
}

void InitTicker() {
  // The exchange lets one caller through, so threads racing here still make a single TimedCall.
  if (ticker_started.exchange(true)) return;
  ticker_call = new TimedCall;
  ticker_call->Set(NowSeconds() + kTickSeconds, &IncrementTicker);
}

int TickerValue() { return ticker.load(std::memory_order_relaxed); }

StackReclaimer::StackReclaimer() {
  if (!core::GetFlag(FLAGS_thread_reclaim_stacks)) return;
  const std::string style = core::GetFlag(FLAGS_mlock_style);
  // MADV_DONTNEED fails on pages locked in memory, so these two styles leave reclaiming off.
  if (style == "all" || style == "startup") return;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &addr, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known || addr == nullptr) return;
  stack_base_ = reinterpret_cast<uintptr_t>(addr);
  stack_size_ = size;
  if (madvise(addr, size, MADV_NOHUGEPAGE) != 0) {
    const int err = errno;
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      LOG(WARNING) << "madvise(MADV_NOHUGEPAGE) on thread stack: " << strerror(err);
    }
  }
  InitTicker();
}

void StackReclaimer::ReduceMemoryUsage() {
  const int now = TickerValue();
  // last_tick_ starts at 0, so calls made before the first tick do nothing.
  if (now == last_tick_) return;
  last_tick_ = now;
  if (core::GetFlag(FLAGS_thread_reclaim_stacks)) ReclaimWithWorkingSize(kWorkingSizeBytes);
}

void StackReclaimer::ReclaimWithWorkingSize(size_t working_size) {
  if (stack_base_ == 0) return;
  char here;
  const uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
  if (sp < stack_base_ || sp >= stack_base_ + stack_size_) {
    LOG(FATAL) << "Stack pointer out of bounds.  Calling from remote thread or signal handler?";
  }
  const size_t page = static_cast<size_t>(getpagesize());
  // With 4096-byte pages, 49152 is kept as it is, while a request of 0 is raised to 4224. For a
  // stack pointer 100000 bytes above a page-aligned base, keeping 49152 leaves 50848, rounded down
  // to 49152: twelve pages are released.
  const size_t keep = std::max(working_size, page + kBelowStackPointerBytes);
  if (sp - stack_base_ <= keep) return;
  const uintptr_t limit = (sp - keep) & ~(static_cast<uintptr_t>(page) - 1);
  if (limit <= stack_base_) return;
  int rc;
  do {
    rc = madvise(reinterpret_cast<void*>(stack_base_), limit - stack_base_, MADV_DONTNEED);
  } while (rc != 0 && errno == EAGAIN);
  // An error other than EAGAIN turns reclaiming off for this thread for good.
  if (rc != 0) stack_base_ = 0;
}

}  // namespace internal
}  // namespace thread
