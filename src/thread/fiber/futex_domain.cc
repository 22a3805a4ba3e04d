/*
 * Puts fibre threads to sleep and wakes them through one futex word per thread. The word is 0
 * while its thread runs, -1 (kBlocked) once it has blocked, and 1 (kWakeUpQueued) when a wake-up
 * came before the block. Waking adds 1 and blocking subtracts 1, so the two may come in either
 * order and no wake-up is lost. The domain's methods find a schedulable's thread through ThreadFor
 * and then act on that thread's word; when BlockCurrent or SwapCurrent times out,
 * RunTimeoutEpilogue gives the result.
 */
#include "thread/fiber/futex_domain.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/base/internal/raw_logging.h"
#include "dunmerrick/api/base/futex_swap.h"
#include "thread/context.h"
#include "thread/scheduling/downcalls.h"

VORNEL_DEFINE_bool(futex_domain_offload_blocking, true,
                   "Immediately issue a FUTEX_SWAP op when encountering blocking execution.  Only "
                   "has effect when FutexDomains are used.");

namespace thread {

namespace {

using base::scheduling::Downcalls;
using base::scheduling::Schedulable;
using KernelTimeout = core::synchronization_internal::KernelTimeout;

// How long a thread entering a blocking region sleeps after handing its slot over.
constexpr int64_t kOffloadSwapNanos = 500;

void DomainFutexWake(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps while the word holds kBlocked, until the deadline of `t` (on the real-time clock). 0, or
// the negative errno.
int DomainFutexWait(std::atomic<int>* word, KernelTimeout t) {
  // Declared outside the branch because `deadline` points to it during the system call.
  timespec abs;
  const timespec* deadline = nullptr;
  if (t.has_timeout()) {
    abs = t.MakeAbsTimespec();
    deadline = &abs;
  }
  // The kernel sleeps only if the word still equals kBlocked, so a wake-up that lands just before
  // the call makes it return at once. The bitset form takes an absolute deadline, so waiting again
  // does not lengthen the time-out.
  const long r = syscall(SYS_futex, reinterpret_cast<int*>(word),
                         FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME,
                         FutexDomainThread::kBlocked, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  return r == 0 ? 0 : -errno;
}

// After the first wake-up of a sleeping thread (`result` of its wait): sleeps on while the word
// says blocked; a time-out stands only when the word still says blocked.
bool FirstWakeup(std::atomic<int>* word, int result, KernelTimeout t) {
  while (word->load(std::memory_order_acquire) < 0) {
    if (result == 0 || result == -EINTR) {
      result = DomainFutexWait(word, t);
      continue;
    }
    if (result == -ETIMEDOUT) {
      // The exchange settles a race with a waker. If the word is still -1 it becomes 0 and the
      // time-out stands; if a waker has just raised it to 0, the exchange fails and the call
      // reports a wake-up.
      int expected = FutexDomainThread::kBlocked;
      return !word->compare_exchange_strong(expected, 0, std::memory_order_acq_rel,
                                            std::memory_order_acquire);
    }
    RAW_LOG(ERROR, "Unexpected futex wakeup result: %d", result);
    result = DomainFutexWait(word, t);
  }
  return true;
}

// The cast is unchecked: it relies on the threads of this domain being FutexDomainThreads, as
// StartNewThread makes them.
std::atomic<int>* WordOf(CommonFiberDomainThread* t) {
  return &static_cast<FutexDomainThread*>(t)->word;
}

}  // namespace

namespace internal {

void FutexResume(std::atomic<int>* word) {
  const int prev = word->fetch_add(1, std::memory_order_acq_rel);
  if (prev >= FutexDomainThread::kWakeUpQueued) {
    RAW_LOG(FATAL, "Check %s failed: %s", "prev < FutexDomainThread::kWakeUpQueued",
            "more than one wakeup queued");
  }
  // From 0 the word has become 1 and the running thread will find it when it next blocks, so the
  // system call is needed only when the word was -1.
  if (prev == FutexDomainThread::kBlocked) DomainFutexWake(word);
}

bool FutexBlock(std::atomic<int>* word, KernelTimeout t) {
  const int prev = word->fetch_add(-1, std::memory_order_acq_rel);
  if (prev <= FutexDomainThread::kBlocked) {
    RAW_LOG(FATAL, "Check %s failed: %s", "prev > FutexDomainThread::kBlocked", "double-blocked??");
  }
  // The subtraction has taken the queued wake-up, 1 to 0, so the thread goes on without sleeping.
  if (prev == FutexDomainThread::kWakeUpQueued) return true;
  return FirstWakeup(word, DomainFutexWait(word, t), t);
}

bool FutexSwap(std::atomic<int>* curr, std::atomic<int>* next, KernelTimeout t) {
  if (curr == next) RAW_LOG(FATAL, "Check %s failed: %s", "curr != next", "curr == next");
  const int prev_of_next = next->fetch_add(1, std::memory_order_acq_rel);
  if (prev_of_next >= FutexDomainThread::kWakeUpQueued) {
    RAW_LOG(FATAL, "Check %s failed: %s", "prev_of_next < FutexDomainThread::kWakeUpQueued",
            "more than one wakeup queued");
  }
  // `next` was running: its wake-up is queued, and this thread only blocks.
  if (prev_of_next == 0) return FutexBlock(curr, t);
  // Reached only when `next` was blocked. Its word already says running but its futex wake is
  // still owed, so each path below must issue it, alone or as part of the swap.
  const int prev_of_curr = curr->fetch_add(-1, std::memory_order_acq_rel);
  if (prev_of_curr <= FutexDomainThread::kBlocked) {
    RAW_LOG(FATAL, "Check %s failed: %s", "prev_of_curr > FutexDomainThread::kBlocked",
            "double-blocked??");
  }
  if (prev_of_curr == FutexDomainThread::kWakeUpQueued) {
    DomainFutexWake(next);
    return true;
  }
  if (!t.has_timeout()) {
    const int r = dunmerrick::api::base::Futex::Swap(curr, FutexDomainThread::kBlocked, nullptr, next);
    return FirstWakeup(curr, r, t);
  }
  // The swap is given the time left, while FirstWakeup gets `t` itself for any further wait. For
  // 1500000000 ns left, the split below gives 1 s and 500000000 ns.
  const int64_t remaining = t.InNanosecondsFromNow();
  if (remaining > 0) {
    const timespec relative = {static_cast<time_t>(remaining / 1000000000),
                               static_cast<long>(remaining % 1000000000)};
    const int r =
        dunmerrick::api::base::Futex::Swap(curr, FutexDomainThread::kBlocked, &relative, next);
    return FirstWakeup(curr, r, t);
  }
  DomainFutexWake(next);
  curr->fetch_add(1, std::memory_order_acq_rel);
  return false;
}

}  // namespace internal

FutexDomainThread::FutexDomainThread(FutexDomain* domain, std::string_view name, Schedulable* s)
    : CommonFiberDomainThread(domain, name, s) {}

FutexDomain::FutexDomain(std::string_view name, int concurrency)
    : CommonFiberDomain(name, concurrency) {}

// Waits here and not in the base destructor, where virtual calls from threads still finishing
// would no longer reach this class's overrides.
FutexDomain::~FutexDomain() { WaitForThreads(); }

// May return null, which means that `s` has been placed without a thread for the caller to wake.
CommonFiberDomainThread* FutexDomain::ThreadFor(Schedulable* s) {
  return IsBoundToThread(s) ? HostOf(s) : PickThreadForSchedulable(s);
}

void FutexDomain::ResumeAdditionalSchedulable(Schedulable* s) {
  if (CommonFiberDomainThread* t = ThreadFor(s)) RawResume(t);
}

bool FutexDomain::BlockCurrent(Schedulable* s, KernelTimeout t) {
  if (RawBlock(HostOf(s), t)) return true;
  return internal::RunTimeoutEpilogue(this, s);
}

bool FutexDomain::SwapCurrent(Schedulable* prev, Schedulable* next, KernelTimeout t) {
  if (prev == next) RAW_LOG(FATAL, "Check %s failed: %s", "current != next", "current == next");
  CommonFiberDomainThread* to = ThreadFor(next);
  // With no thread to swap to, `next` is already taken care of and `prev` only has to block.
  if (to == nullptr) return BlockCurrent(prev, t);
  if (RawSwap(HostOf(prev), to, t)) return true;
  return internal::RunTimeoutEpilogue(this, prev);
}

void FutexDomain::DomainStartPotentiallyBlockingRegion(Schedulable* s) {
  // Comes before the slot is offered, since the thread is about to go on without it.
  internal::DisableReschedulingForBlockingRegion();
  Schedulable* next = Downcalls::DomainObservedBlocking(s);
  if (next == nullptr) return;
  CommonFiberDomainThread* to = ThreadFor(next);
  if (to == nullptr) return;
  if (FLAGS_futex_domain_offload_blocking) {
    // The next schedulable runs at once; this thread sleeps at most briefly before it blocks.
    internal::FutexSwap(WordOf(HostOf(s)), WordOf(to),
                        KernelTimeout::FromNanosFromNow(kOffloadSwapNanos));
  } else {
    RawResume(to);
  }
}

void FutexDomain::StartNewThread(Schedulable* s) {
  (new FutexDomainThread(this, name() + "-SDomainT", s))->Start();
}

bool FutexDomain::RawBlock(CommonFiberDomainThread* t, KernelTimeout timeout) {
  return internal::FutexBlock(WordOf(t), timeout);
}

void FutexDomain::RawResume(CommonFiberDomainThread* t) { internal::FutexResume(WordOf(t)); }

bool FutexDomain::RawSwap(CommonFiberDomainThread* from, CommonFiberDomainThread* to,
                          KernelTimeout timeout) {
  return internal::FutexSwap(WordOf(from), WordOf(to), timeout);
}

base::scheduling::Domain* NewFutexDomain(std::string_view name, int concurrency) {
  // In force until the return, so that nothing made during construction picks up the caller's
  // context, such as its deadline.
  base::WithContext empty{base::Context()};
  FutexDomain* domain = new FutexDomain(name, concurrency);
  // Called after the constructor has returned, when virtual calls reach FutexDomain's overrides.
  domain->MarkFullyConstructed();
  return domain;
}

bool FutexDomainAvailable() { return true; }

}  // namespace thread
