/*
 * Blocks, wakes and swaps domain threads through kernel switch-to calls. The scheduling overrides
 * find the thread that hosts a schedulable, then go through RawBlock, RawResume or RawSwap, which
 * hand its target and tear word to the internal primitives. A wait that times out continues in
 * RunTimeoutEpilogue, whose answer becomes the result. In tear mode waker and waiter share the
 * tear word: the waker adds before its kernel call, the waiter subtracts after its wait, and the
 * value tells each what is left to do.
 */
#include "thread/fiber/switchto_domain.h"

#include <cerrno>
#include <string>

#include "core/base/internal/raw_logging.h"
#include "dunmerrick/api/base/tear.h"
#include "thread/context.h"
#include "thread/scheduling/downcalls.h"
#include "thread/vornel_once.h"

VORNEL_DEFINE_bool(switchto_domain_offload_blocking, true,
                   "Immediately issue a SwitchTo when encountering blocking execution.  Only has "
                   "effect when SwitchToDomains are used.");
VORNEL_DEFINE_bool(switchto_domain_use_tear, false,
                   "Use tear/untear support to support more threads, at the cost of higher "
                   "overhead on switchto");
// Used only in tear mode, and only for waits whose caller gave no limit.
VORNEL_DEFINE_int32(switchto_domain_tear_timeout_ms, 100,
                    "How long to allow a fiber to remain blocked before tearing it");

namespace thread {

namespace {

using base::scheduling::Downcalls;
using base::scheduling::Schedulable;
using dunmerrick::api::base::SwitchTo;
using dunmerrick::api::base::Tear;
using KernelTimeout = core::synchronization_internal::KernelTimeout;

constexpr int64_t kSwitchToTimedOut = -ETIMEDOUT;
// Switch flag of the offload switch: the caller is not put to sleep, it goes on when the kernel
// returns to it.
constexpr int kOffloadSwitchFlags = 8;

// Shared by all domains of the process, so that TearInit runs once however many are built.
std::atomic<uint32_t> tear_init_once{0};

bool TearMode() { return FLAGS_switchto_domain_use_tear; }

KernelTimeout TearDeadline() {
  return KernelTimeout(core::Milliseconds(FLAGS_switchto_domain_tear_timeout_ms));
}

// Counts a resume of the thread with `target`; one that finds it torn untears it first.
void CountResume(SwitchTo::DestinationTarget target, std::atomic<int>* tear_word) {
  // The count must go up before the kernel resume, so that the waiter finds it when it subtracts.
  // From 0 to 1 the thread is not torn and nothing more is needed; from -1 to 0 it must be untorn
  // first.
  if (tear_word->fetch_add(1, std::memory_order_acq_rel) + 1 != 0) return;
  const int r = Tear::UntearThread(target);
  if (r < 0) RAW_LOG(FATAL, "unexpected untear error: %d", r);
}

// After a wait in tear mode that answered `r` (for a caller's limit `t`): balances the tear word,
// and tears the thread when it stayed blocked past the tear time-out with no resume on its way.
bool AfterTearWait(std::atomic<int>* tear_word, KernelTimeout t, int64_t r) {
  // With a caller's limit the wait ran to that limit, not to the tear time-out, so the word is
  // left as it was.
  if (t.has_timeout() && r < 0) return false;  // the caller's own limit passed
  // Resumed in time, the word goes 0, 1, 0. If the tear time-out comes first it goes 0, -1, and
  // the later resume brings it back to 0. A `prev` of 1 after a time-out means that a resume was
  // counted just before this subtraction, so tearing is skipped.
  const int prev = tear_word->fetch_sub(1, std::memory_order_acq_rel);
  if (r >= 0) return true;
  if (prev <= 0) {
    // Tears again for as long as no resume has lifted the word from -1.
    while (tear_word->load(std::memory_order_acquire) < 0) {
      const int e = Tear::TearCurrent(tear_word, -1);
      if (e < 0) RAW_LOG(FATAL, "unexpected tear error: %d", e);
    }
  }
  // The resume has come, or is on its way.
  int64_t w;
  // The counted resume still has its kernel wake-up to deliver. It is taken here, without a
  // deadline, because returning early would leave it outstanding; an interrupted wait starts over.
  do {
    w = SwitchTo::Call(SwitchTo::kWait, 0, SwitchTo::kDefaultWaitFlags, 0);
  } while (w == -EINTR);
  if (w < 0) RAW_LOG(FATAL, "unexpected error: %d", static_cast<int>(w));
  return true;
}

// The unchecked cast holds because StartNewThread creates this domain's threads as
// SwitchToDomainThread.
SwitchToDomainThread* AsThread(CommonFiberDomainThread* t) {
  return static_cast<SwitchToDomainThread*>(t);
}

}  // namespace

namespace internal {

bool SwitchToBlock(std::atomic<int>* tear_word, KernelTimeout t) {
  // Read once, so that the choice of deadline and the handling of the word agree within one wait.
  const bool tear = TearMode();
  // With the default flag, a wait without a limit wakes after 100 ms to tear itself, while one
  // limited to 20 ms ends at 20 ms and does not tear.
  const KernelTimeout deadline = tear && !t.has_timeout() ? TearDeadline() : t;
  const int64_t r = SwitchTo::WaitUntil(deadline);
  if (r < 0 && r != kSwitchToTimedOut) RAW_LOG(FATAL, "unexpected error: %d", static_cast<int>(r));
  if (!tear) return r != kSwitchToTimedOut;
  return AfterTearWait(tear_word, t, r);
}

void SwitchToResume(SwitchTo::DestinationTarget target, std::atomic<int>* tear_word) {
  if (TearMode()) CountResume(target, tear_word);
  const int64_t r = SwitchTo::Resume(target);
  if (r < 0) {
    RAW_LOG(FATAL, "unexpected error, possible self-resume; return code was %d",
            static_cast<int>(r));
  }
}

bool SwitchToSwap(std::atomic<int>* curr_tear_word, SwitchTo::DestinationTarget next_target,
                  std::atomic<int>* next_tear_word, KernelTimeout t) {
  const bool tear = TearMode();
  KernelTimeout deadline = t;
  if (tear) {
    // Same order as in SwitchToResume: count, and untear if needed, before the kernel switches to
    // the thread. The caller's own word is settled only after its wait, in AfterTearWait.
    CountResume(next_target, next_tear_word);
    if (!t.has_timeout()) deadline = TearDeadline();
  }
  const int64_t r = SwitchTo::SwitchUntil(next_target, deadline);
  if (r < 0 && r != kSwitchToTimedOut) RAW_LOG(FATAL, "unexpected error: %d", static_cast<int>(r));
  if (!tear) return r >= 0;
  return AfterTearWait(curr_tear_word, t, r);
}

}  // namespace internal

SwitchToDomainThread::SwitchToDomainThread(SwitchToDomain* domain, std::string_view name,
                                           Schedulable* s)
    : CommonFiberDomainThread(domain, name, s) {}

void SwitchToDomainThread::WorkLoop() {
  // Runs on the new thread, since the call answers for its caller, and comes before the work loop
  // because resumes and swaps aim at this value.
  target = SwitchTo::GetDestinationTarget();
  RunWorkLoop();
}

SwitchToDomain::SwitchToDomain(std::string_view name, int concurrency)
    : CommonFiberDomain(name, concurrency) {
  RAW_CHECK(SwitchToDomainAvailable(), "SwitchToDomainAvailable() == false");
  // Settled before the domain is marked constructed. Where the kernel cannot tear, TearInit clears
  // the flag, and later domains skip this step.
  if (FLAGS_switchto_domain_use_tear) {
    VornelOnceInternalInitSchedCoopAndKernel(&tear_init_once, &SwitchToDomain::TearInit);
  }
  MarkFullyConstructed();
}

// Waits here rather than leaving it to the base destructor, because the threads still need this
// class's overrides, which virtual calls no longer reach once this destructor is done.
SwitchToDomain::~SwitchToDomain() { WaitForThreads(); }

void SwitchToDomain::TearInit() {
  if (Tear::Available()) return;
  RAW_LOG(WARNING, "Tear usage requested, but not supported by the kernel");
  FLAGS_switchto_domain_use_tear = false;
}

// A bound schedulable has to continue on its own host thread; another gets a thread picked for it.
// The answer can be null, so callers check it before waking anyone.
CommonFiberDomainThread* SwitchToDomain::ThreadFor(Schedulable* s) {
  return IsBoundToThread(s) ? HostOf(s) : PickThreadForSchedulable(s);
}

void SwitchToDomain::ResumeAdditionalSchedulable(Schedulable* s) {
  if (CommonFiberDomainThread* t = ThreadFor(s)) RawResume(t);
}

bool SwitchToDomain::BlockCurrent(Schedulable* s, KernelTimeout t) {
  if (RawBlock(HostOf(s), t)) return true;
  return internal::RunTimeoutEpilogue(this, s);
}

bool SwitchToDomain::SwapCurrent(Schedulable* prev, Schedulable* next, KernelTimeout t) {
  CommonFiberDomainThread* to = ThreadFor(next);
  // With no thread to switch to, `prev` must still block, so the swap becomes a plain wait.
  const bool woken = to != nullptr ? RawSwap(HostOf(prev), to, t) : RawBlock(HostOf(prev), t);
  if (woken) return true;
  return internal::RunTimeoutEpilogue(this, prev);
}

// The caller goes on into its blocking call instead of waiting for a domain wake-up, so `next` is
// started by a resume or an offload switch and not by RawSwap.
void SwitchToDomain::DomainStartPotentiallyBlockingRegion(Schedulable* s) {
  internal::DisableReschedulingForBlockingRegion();
  Schedulable* next = Downcalls::DomainObservedBlocking(s);
  if (next == nullptr) return;
  CommonFiberDomainThread* to = ThreadFor(next);
  if (to == nullptr) return;
  // `to` is already chosen (and bound when it was picked): it is woken directly.
  if (!FLAGS_switchto_domain_offload_blocking) {
    RawResume(to);
    return;
  }
  SwitchToDomainThread* next_thread = AsThread(to);
  // Only the target's word is counted; the caller awaits no resume, so its own word stays
  // untouched.
  if (TearMode()) CountResume(next_thread->target, &next_thread->tear_word);
  const int64_t r =
      SwitchTo::Call(SwitchTo::kSwitch, next_thread->target, kOffloadSwitchFlags, 0);
  // A time-out or an interruption is tolerated, as the caller carries on either way.
  if (r < 0 && r != kSwitchToTimedOut && r != -EINTR) {
    RAW_LOG(FATAL, "unexpected offload return: %lld", static_cast<long long>(r));
  }
}

void SwitchToDomain::StartNewThread(Schedulable* s) {
  (new SwitchToDomainThread(this, name() + "-SDomainT", s))->Start();
}

bool SwitchToDomain::RawBlock(CommonFiberDomainThread* t, KernelTimeout timeout) {
  return internal::SwitchToBlock(&AsThread(t)->tear_word, timeout);
}

void SwitchToDomain::RawResume(CommonFiberDomainThread* t) {
  SwitchToDomainThread* thread = AsThread(t);
  internal::SwitchToResume(thread->target, &thread->tear_word);
}

bool SwitchToDomain::RawSwap(CommonFiberDomainThread* from, CommonFiberDomainThread* to,
                             KernelTimeout timeout) {
  SwitchToDomainThread* next = AsThread(to);
  return internal::SwitchToSwap(&AsThread(from)->tear_word, next->target, &next->tear_word,
                                timeout);
}

bool SwitchToDomainAvailable() { return SwitchTo::Available(); }

base::scheduling::Domain* NewSwitchToDomain(std::string_view name, int concurrency) {
  // The domain is built under an empty context instead of the caller's, which is back in force on
  // return.
  base::WithContext empty{base::Context()};
  return new SwitchToDomain(name, concurrency);
}

}  // namespace thread
