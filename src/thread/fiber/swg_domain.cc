/*
 * Runs fibres on the worker threads of one switch-to group and lets designate threads pass a
 * blocked worker's slot on. A designate polls the group, gets back the worker pointer that
 * WorkLoop registered, accounts the wake-up in HandleReady and then follows blocks from worker to
 * worker in RunWorker. Switches the fibres ask for themselves go through Block, Resume and Swap.
 * Both sides share waiting_, which tells how a worker has to be woken, and in version 1 the flags
 * under the worker's lock_. Teardown needs a fixed order: workers gone, exit flags set, group
 * destroyed, designates joined.
 */
#include "thread/fiber/swg_domain.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/raw_logging.h"
#include "thread/context.h"
#include "thread/scheduling/downcalls.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

VORNEL_DEFINE_bool(swg_domain_v2, false, "Use SWG domain V2 if available.");
VORNEL_DEFINE_bool(swg_domain_enable_with_tsan, false,
                   "Make SWG domains available with tsan runs. See thread::SwgDomainAvailable().");

namespace thread {

namespace {

using base::scheduling::Downcalls;
using base::scheduling::Schedulable;
using core::base_internal::SpinLockHolder;
using core::base_internal::ThreadIdentity;
using dunmerrick::api::base::SwitchTo;
using dunmerrick::api::base::SwitchToGroup;
using KernelTimeout = core::synchronization_internal::KernelTimeout;

// Block and Swap compare the raw result with these negated errno values; zero or above is success
// there.
constexpr int64_t kTimedOut = -ETIMEDOUT;
constexpr int64_t kInterrupted = -EINTR;
constexpr int64_t kNoSuchProcess = -ESRCH;
// BecomeDesignate's out flags that end a designate's turn with a worker.
constexpr int kOutFlagDone = 1;
constexpr int kOutFlagDoneV2 = 2;
// The group parameter of a version-2 group.
constexpr unsigned long kCreate1Argument = 3;
constexpr timespec kPollRetryDelay = {0, 1000000};  // version 1: 1 ms between empty polls

Schedulable* CurrentSchedulableOf(ThreadIdentity* identity) {
  return static_cast<Schedulable*>(__atomic_load_n(&identity->schedulable, __ATOMIC_RELAXED));
}

// The designate reads a worker's depth while the worker, woken meanwhile, may already be changing
// it with plain writes: a stale value is part of the protocol (the worker is then only let run
// again), so the race detector is told to ignore this one read.
int32_t DisabledDepthOf(ThreadIdentity* identity) {
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
  const int32_t depth = __atomic_load_n(&identity->scheduling_disabled_depth, __ATOMIC_RELAXED);
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
  return depth;
}

// The kernel compares the word with expected before it sleeps, so a change made between the
// caller's load and this call is not missed. There is no timeout, and callers must check the word
// again after each return.
int SwgFutexWait(std::atomic<int32_t>* word, int32_t expected) {
  return static_cast<int>(syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME,
                                  expected, nullptr, nullptr, FUTEX_BITSET_MATCH_ANY));
}

// Several leaving workers can wait on one designate's epoch, so a single wake would not be enough.
void SwgFutexWakeAll(std::atomic<int32_t>* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Worker threads.

SwgWorkerThread::SwgWorkerThread(SwgDomain* domain, std::string_view name, Schedulable* s)
    : CommonFiberDomainThread(domain, name, s) {}

SwgDomain* SwgWorkerThread::swg_domain() const { return static_cast<SwgDomain*>(domain()); }

void SwgWorkerThread::WorkLoop() {
  SwgDomain* d = swg_domain();
  // The target, the source target and the identity must all be set before AddCurrent: from then on
  // a designate can be handed this worker and reads them from its own thread.
  target_ = SwitchTo::GetDestinationTarget();
  // A poll of the group answers with the worker itself.
  if (SwitchTo::SetSourceTarget(reinterpret_cast<SwitchTo::SourceTarget>(this)) != 0) {
    RAW_LOG(FATAL, "Check %s failed: %s",
            "0 == SwitchTo::SetSourceTarget(SwitchTo::SourceTarget( "
            "reinterpret_cast<intptr_t>(this)))",
            "SetSourceTarget");
  }
  thread_identity_ = core::base_internal::CurrentThreadIdentityIfPresent();
  if (thread_identity_ == nullptr) {
    thread_identity_ = core::synchronization_internal::CreateThreadIdentity();
  }
  RAW_CHECK(thread_identity_ != nullptr, "thread identity");
  if (d->version_ == 1) {
    // The loop's first reschedule may be observed as blocking.
    SpinLockHolder lock(&lock_);
    switch_ready_ = true;
  }
  d->group_->AddCurrent();
  RunWorkLoop();
  SwitchToGroup::Leave();
  if (d->version_ != 1) return;
  // No designate may still hold this worker from a poll once every one has begun a new round.
  std::vector<int32_t> snapshot;
  // Taken after Leave, so an epoch that differs from its snapshot proves that the designate has
  // since returned to the top of its loop. With a snapshot of 5, the wait ends once the epoch
  // reads 6.
  snapshot.reserve(d->designates_.size());
  for (const auto& designate : d->designates_) snapshot.push_back(designate->epoch_.load());
  // Designates advance their epochs only while this count is above zero, so it must stay raised
  // until the last wait is over.
  d->leaving_workers_.fetch_add(1, std::memory_order_acq_rel);
  for (size_t i = 0; i < d->designates_.size(); ++i) {
    std::atomic<int32_t>* epoch = &d->designates_[i]->epoch_;
    while (epoch->load(std::memory_order_acquire) == snapshot[i]) SwgFutexWait(epoch, snapshot[i]);
  }
  d->leaving_workers_.fetch_sub(1, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------------------------
// Designate threads.

SwgDesignateThread::SwgDesignateThread(SwgDomain* domain, std::string_view name)
    : Thread(thread::Options().set_joinable(true), name), domain_(domain) {}

void SwgDesignateThread::Run() {
  sigset_t disable;
  sigset_t prev;
  sigfillset(&disable);
  if (sigprocmask(SIG_BLOCK, &disable, &prev) != 0) {
    RAW_LOG(FATAL, "Check %s failed: %s", "sigprocmask(SIG_BLOCK, &disable, &prev) == 0",
            "sigprocmask");
  }
  SwitchToGroup* group = domain_->group_;
  const bool v1 = domain_->version_ == 1;
  while (!exiting_.load(std::memory_order_relaxed)) {
    int64_t r;
    if (v1) {
      // At this point the designate has finished with the worker of its previous round, so the new
      // epoch tells leaving workers that it no longer holds them. It must come before the poll,
      // which may hand out another worker.
      if (domain_->leaving_workers_.load(std::memory_order_acquire) > 0) {
        epoch_.fetch_add(1, std::memory_order_acq_rel);
        SwgFutexWakeAll(&epoch_);
      }
      r = group->PollForWaiter();
      // Any negative answer is taken as nothing ready. The exit flag is read before the pause
      // because in version 1 the destructor has no other way to end this loop through a negative
      // answer.
      if (r < 0) {
        if (exiting_.load(std::memory_order_relaxed)) return;
        nanosleep(&kPollRetryDelay, nullptr);
        continue;
      }
    } else {
      r = group->PollWait(nullptr);
      if (r == kInterrupted) continue;
      // This answer is accepted only during teardown: the destructor sets exiting_ before it
      // destroys the group, so the flag is already up when the poll fails for that reason.
      if (r == kNoSuchProcess) {
        if (exiting_.load(std::memory_order_relaxed)) return;
        RAW_LOG(FATAL, "Check %s failed: %s", "exiting_.load(std::memory_order_relaxed)",
                "Unexpected ESRCH from PollWait.");
      }
      if (r < 0) {
        RAW_LOG(FATAL, "Check %s failed: %s", "result.syscall_errno() == EINTR",
                "Unexpected PollWait error");
      }
    }
    // Zero cannot be a worker's address, so it ends the thread.
    if (r == 0) return;
    HandleReady(reinterpret_cast<SwgWorkerThread*>(r));
  }
}

void SwgDesignateThread::HandleReady(SwgWorkerThread* w) {
  const bool v1 = domain_->version_ == 1;
  // A set flag means the wake-up was accounted earlier and Resume has since requeued the worker.
  // It only has to run now; reporting again would count one wake-up twice.
  if (w->waiting_.load(std::memory_order_acquire)) {
    w->waiting_.store(false, std::memory_order_release);
    RunWorker(w->target_);
    return;
  }
  ThreadIdentity* identity = w->thread_identity_;
  Schedulable* s = identity != nullptr ? CurrentSchedulableOf(identity) : nullptr;
  // RunWorker reports no block under the same depth, schedulable and test conditions, so there is
  // no wake-up to match here.
  if (identity == nullptr || DisabledDepthOf(identity) > 0 || s == nullptr ||
      domain_->test_disable_rescheduling_.load(std::memory_order_relaxed)) {
    RunWorker(w->target_);
    return;
  }
  // Account the wake-up that matches the observed block before the worker may run.
  Schedulable* r;
  if (v1) {
    SpinLockHolder lock(&w->lock_);
    if (!w->observed_blocked_) {
      // The block has not been observed yet: the designate handling it lets the worker go on.
      w->deferred_ = true;
      return;
    }
    w->observed_blocked_ = false;
    // Set before the scheduler hears of the wake-up: after that another thread may pick this
    // worker, and must see the flag to requeue it instead of resuming it directly.
    w->waiting_.store(true, std::memory_order_release);
    r = Downcalls::DomainObservedWakeup(s);
  } else {
    w->waiting_.store(true, std::memory_order_release);
    r = Downcalls::DomainObservedWakeup(s);
  }
  // The scheduler lets the same fibre go on, so the worker leaves the waiting state and runs on
  // this designate at once.
  if (r == s) {
    w->waiting_.store(false, std::memory_order_release);
    if (v1) {
      SpinLockHolder lock(&w->lock_);
      w->switch_ready_ = true;
    }
    RunWorker(w->target_);
    return;
  }
  // No slot is free for it. waiting_ stays true, and a later Resume or Swap brings the worker
  // back.
  if (r == nullptr) return;
  // The scheduler chose another fibre. If its worker is waiting too, this designate runs that one
  // directly and leaves w waiting.
  if (SwgWorkerThread* host = domain_->WaitingHostOf(r)) {
    host->waiting_.store(false, std::memory_order_release);
    if (v1) {
      SpinLockHolder lock(&host->lock_);
      host->switch_ready_ = true;
    }
    RunWorker(host->target_);
    return;
  }
  domain_->ResumeAdditionalSchedulable(r);
}

// Each pass runs one target until it is done or a worker blocks, then either picks the next target
// and loops or returns to polling. For example, A blocks, the scheduler answers with B, and if B's
// host is waiting, B becomes the target on the same designate.
void SwgDesignateThread::RunWorker(SwgWorkerThread::DestinationTarget target) {
  SwitchToGroup* group = domain_->group_;
  const bool v1 = domain_->version_ == 1;
  for (;;) {
    int out = 0;
    const int64_t answer = SwitchToGroup::BecomeDesignate(target, &out);
    if (answer < 0 || (out & kOutFlagDone) != 0) return;
    if (!v1 && (out & kOutFlagDoneV2) != 0) return;
    // A worker of the group blocked.
    SwgWorkerThread* t = reinterpret_cast<SwgWorkerThread*>(answer);
    RAW_CHECK(t->thread_identity_ != nullptr, "missing thread identity");
    ThreadIdentity* identity = t->thread_identity_;
    Schedulable* s = CurrentSchedulableOf(identity);
    if (DisabledDepthOf(identity) > 0 || s == nullptr ||
        domain_->test_disable_rescheduling_.load(std::memory_order_relaxed)) {
      // Not a block of the framework's concern: only let the worker run again once it is ready.
      if (!v1) group->Ack(t->target_);
      // The slot is not offered to other fibres: the designate stays with this worker, and a zero
      // answer means it may run it again.
      if (group->BlockingPoll(t->target_, out) != 0) return;
      target = t->target_;
      continue;
    }
    Schedulable* r;
    if (!v1) {
      // The block is reported before the Ack, so the scheduler has accounted it by the time the
      // kernel is told.
      r = Downcalls::DomainObservedBlocking(s);
      group->Ack(t->target_);
    } else {
      // lock_ is taken before the identity's lock is released, which leaves no gap between the two
      // and keeps the lock order.
      identity->schedulable_lock.Lock();
      t->lock_.Lock();
      identity->schedulable_lock.Unlock();
      // The depth is read again because the worker may have woken since the first check. A block
      // already marked as observed must not be reported twice.
      if (DisabledDepthOf(identity) > 0 || t->observed_blocked_) {
        t->lock_.Unlock();
        return;
      }
      // The wake-up overtook the block: HandleReady found no observed block, left this mark and
      // returned. The two cancel out, so neither is reported and the worker simply goes on here.
      if (t->deferred_) {
        t->deferred_ = false;
        t->waiting_.store(false, std::memory_order_release);
        t->lock_.Unlock();
        target = t->target_;
        continue;
      }
      // One arming of switch_ready_ allows one reported block. Until the worker is switched to or
      // enters the scheduler again, further blocks are passed over.
      if (!t->switch_ready_) {
        t->lock_.Unlock();
        return;
      }
      t->switch_ready_ = false;
      r = Downcalls::DomainObservedBlocking(s);
      // Set under the same lock as the report, so HandleReady sees either no block yet, and
      // defers, or one fully accounted.
      t->observed_blocked_ = true;
      t->lock_.Unlock();
    }
    if (r == nullptr) return;
    if (SwgWorkerThread* host = domain_->WaitingHostOf(r)) {
      if (v1) {
        SpinLockHolder lock(&host->lock_);
        host->switch_ready_ = true;
      }
      host->waiting_.store(false, std::memory_order_release);
      target = host->target_;
      continue;
    }
    // The chosen fibre has no waiting host, so its thread is woken the ordinary way and this
    // designate goes back to polling.
    domain_->ResumeAdditionalSchedulable(r);
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// The domain.

SwgDomain::SwgDomain(int version, std::string_view name, int concurrency)
    : CommonFiberDomain(name, concurrency), version_(version) {
  group_ = version == 1 ? SwitchToGroup::Create() : SwitchToGroup::Create1(kCreate1Argument);
  RAW_CHECK(SwgDomainAvailable(), "SwgDomainAvailable() == false");
  RAW_CHECK(group_ != nullptr, "switch-to group creation failed");
  if (version == 1) {
    RAW_LOG(INFO, "SwgDomain created with max_concurrency %d", concurrency);
  } else {
    RAW_LOG(INFO, "SwgDomain V2 created with max_concurrency %d", concurrency);
  }
  SpawnDesignates();
  MarkFullyConstructed();
}

SwgDomain::~SwgDomain() {
  // Must come first: in version 1 a leaving worker waits for the designates' epochs to move, so
  // they have to be running still.
  WaitForThreads();
  for (auto& designate : designates_) designate->set_exiting();
  group_->Destroy();
  for (auto& designate : designates_) designate->Join();
  // Designates use the group until they return, so it is freed only after the joins.
  delete group_;
  designates_.clear();
}

void SwgDomain::SpawnDesignates() {
  RAW_CHECK(designates_.empty(), "Cannot spawn designates twice.");
  for (int i = 0; i < concurrency(); ++i) {
    char prefix[128];
    snprintf(prefix, sizeof(prefix), "%s_designate_%d", name().c_str(), i);
    designates_.push_back(std::make_unique<SwgDesignateThread>(this, prefix));
  }
  // All designates exist before the first one starts, so the vector no longer changes while
  // threads run.
  for (auto& designate : designates_) designate->Start();
}

SwgWorkerThread* SwgDomain::ThreadFor(Schedulable* s) {
  if (IsBoundToThread(s)) return static_cast<SwgWorkerThread*>(HostOf(s));
  return static_cast<SwgWorkerThread*>(PickThreadForSchedulable(s));
}

SwgWorkerThread* SwgDomain::WaitingHostOf(Schedulable* r) {
  if (!IsBoundToThread(r)) return nullptr;
  auto* host = static_cast<SwgWorkerThread*>(HostOf(r));
  return host != nullptr && host->waiting_.load(std::memory_order_acquire) ? host : nullptr;
}

void SwgDomain::ResumeAdditionalSchedulable(Schedulable* s) {
  if (SwgWorkerThread* t = ThreadFor(s)) Resume(t);
}

bool SwgDomain::BlockCurrent(Schedulable* s, KernelTimeout t) {
  // False from Block means the wait timed out; the epilogue then decides the result, as in
  // SwapCurrent.
  if (Block(static_cast<SwgWorkerThread*>(HostOf(s)), t)) return true;
  return internal::RunTimeoutEpilogue(this, s);
}

bool SwgDomain::SwapCurrent(Schedulable* prev, Schedulable* next, KernelTimeout t) {
  SwgWorkerThread* to = ThreadFor(next);
  // No thread is to be woken for next, so prev just blocks.
  if (to == nullptr) return BlockCurrent(prev, t);
  if (Swap(static_cast<SwgWorkerThread*>(HostOf(prev)), to, t)) return true;
  return internal::RunTimeoutEpilogue(this, prev);
}

void SwgDomain::DomainStartPotentiallyBlockingRegion(Schedulable* /*s*/) {}

void SwgDomain::DomainFinishPotentiallyBlockingRegion(Schedulable* /*s*/) {}

// Covers a version 1 worker that reaches the scheduler while its observed block is still open. The
// wake-up is accounted here on its own thread, and clearing observed_blocked_ keeps a designate
// from reporting it again.
void SwgDomain::EnteringScheduler(Schedulable* s) {
  if (version_ != 1) return;
  auto* w = static_cast<SwgWorkerThread*>(HostOf(s));
  Schedulable* r;
  {
    SpinLockHolder lock(&w->lock_);
    w->switch_ready_ = true;
    if (!w->observed_blocked_) return;
    w->observed_blocked_ = false;
    r = Downcalls::DomainObservedWakeup(s);
  }
  // The lock is released by now, since designates take it too and the worker may stop here for
  // long. Null means it has no slot and must wait; another schedulable means it hands its slot
  // over.
  if (r == nullptr) {
    BlockCurrent(s, KernelTimeout::Never());
  } else if (r != s) {
    SwapCurrent(s, r, KernelTimeout::Never());
  }
}

void SwgDomain::DomainTestDisableRescheduling() {
  test_disable_rescheduling_.store(true, std::memory_order_relaxed);
}

void SwgDomain::StartNewThread(Schedulable* s) {
  auto* t = new SwgWorkerThread(this, name() + "-WorkerT", s);
  t->Start();
}

bool SwgDomain::RawBlock(CommonFiberDomainThread* t, KernelTimeout timeout) {
  return Block(static_cast<SwgWorkerThread*>(t), timeout);
}

void SwgDomain::RawResume(CommonFiberDomainThread* t) { Resume(static_cast<SwgWorkerThread*>(t)); }

bool SwgDomain::RawSwap(CommonFiberDomainThread* from, CommonFiberDomainThread* to,
                        KernelTimeout timeout) {
  return Swap(static_cast<SwgWorkerThread*>(from), static_cast<SwgWorkerThread*>(to), timeout);
}

bool SwgDomain::Block(SwgWorkerThread* w, KernelTimeout t) {
  RAW_CHECK(w->thread_identity_ != nullptr, "missing thread identity");
  const int64_t r = SwitchTo::WaitUntil(t);
  if (r >= 0) return true;
  if (r == kTimedOut) return false;
  RAW_LOG(FATAL, "unexpected error: %d", static_cast<int>(r));
  return false;
}

void SwgDomain::Resume(SwgWorkerThread* w) {
  if (w->waiting_.load(std::memory_order_acquire)) {
    if (version_ == 1) {
      SpinLockHolder lock(&w->lock_);
      w->switch_ready_ = true;
    }
    // waiting_ stays true on purpose, unlike in Swap: the designate that polls this worker takes
    // the flag as proof that the wake-up is accounted, and clears it.
    if (group_->RequeueWaiter(w->target_) != 0) {
      RAW_LOG(FATAL, "Check %s failed: %s", "0 == domain()->swg()->RequeueWaiter(target)",
              "RequeueWaiter");
    }
    return;
  }
  if (SwitchTo::Resume(w->target_) != 0) {
    RAW_LOG(FATAL, "Check %s failed: %s", "0 == SwitchTo::Resume(target)", "Resume");
  }
}

bool SwgDomain::Swap(SwgWorkerThread* curr, SwgWorkerThread* next, KernelTimeout t) {
  RAW_CHECK(curr->thread_identity_ != nullptr, "missing thread identity");
  int64_t r;
  if (next->waiting_.load(std::memory_order_acquire)) {
    // The switch goes straight to next without passing through HandleReady, so the flag is cleared
    // here. Left set, it would make a later Resume requeue a worker that is not in the queue.
    next->waiting_.store(false, std::memory_order_release);
    if (version_ == 1) {
      SpinLockHolder lock(&next->lock_);
      next->switch_ready_ = true;
    }
    timespec deadline;
    // Zero stands for no deadline; otherwise this carries the address of the local deadline, which
    // outlives the call.
    long time = 0;
    if (t.has_timeout()) {
      deadline = t.MakeAbsTimespec();
      time = reinterpret_cast<long>(&deadline);
    }
    r = SwitchTo::Call(SwitchTo::kSwitchAndWait, next->target_, 0, time);
    // After an interruption only the wait is taken up again, with the same timeout; next is not
    // switched to a second time.
    if (r == kInterrupted) r = SwitchTo::WaitUntil(t);
  } else {
    r = SwitchTo::SwitchUntil(next->target_, t);
  }
  if (r >= 0) return true;
  if (r == kTimedOut) return false;
  RAW_LOG(FATAL, "unexpected error: %d", static_cast<int>(r));
  return false;
}

bool SwgDomainAvailable() { return SwitchToGroup::Available(); }

base::scheduling::Domain* NewSwgDomain(std::string_view name, int concurrency) {
  if (!SwgDomainAvailable()) return nullptr;
  // Both conditions must hold: the flag at level 1, or level 2 without the flag, still gives
  // version 1.
  if (FLAGS_swg_domain_v2 && SwitchToGroup::ApiLevel() >= 2) {
    return NewSwgDomainV2(name, concurrency);
  }
  // The constructor starts the designate threads, so it runs under an empty context instead of the
  // caller's.
  base::WithContext empty_trace((base::Context()));
  return new SwgDomain(1, name, concurrency);
}

base::scheduling::Domain* NewSwgDomainV2(std::string_view name, int concurrency) {
  // The flag plays no part here; only the interface level decides.
  if (SwitchToGroup::ApiLevel() < 2) return nullptr;
  base::WithContext empty_trace((base::Context()));
  return new SwgDomain(2, name, concurrency);
}

}  // namespace thread
