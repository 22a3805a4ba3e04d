/*
 * Runs schedulables on pooled domain threads and moves each one from its creation to a thread with
 * a fitting stack. PickThreadForSchedulable chooses between the calling thread, an idle pooled
 * thread and a new one, and the work loop then marks the schedulable bound, runs its entry and
 * asks the scheduler what gets the freed slot. Control passes between threads through
 * next_schedulable_, which must be filled before the receiving thread is woken. The thread-local
 * eligible slot is a shortcut that lets a thread out of work receive a schedulable without a
 * wake-up.
 */
#include "thread/fiber/fiber_domain_support.h"

#include <memory>
#include <string>

#include "core/base/internal/raw_logging.h"
#include "core/base/internal/thread_identity.h"
#include "thread/fiber/internal/per_domain_counters.h"
#include "thread/scheduling/downcalls.h"
#include "thread/stack_reclaimer.h"

// Each domain copies the flag when it is constructed, so a later change affects only domains built
// afterwards.
VORNEL_DEFINE_int32(fibers_default_thread_stack_size, 0,
                    "Stack size in bytes of the threads that run fibers; 0 uses the thread "
                    "library's default.");

namespace thread {

namespace {

using base::scheduling::Domain;
using base::scheduling::Downcalls;
using base::scheduling::Schedulable;
using KernelTimeout = core::synchronization_internal::KernelTimeout;

// Threads with larger stacks give the pages they no longer need back after each schedulable.
constexpr uint64_t kReclaimStackAboveBytes = 65536;

thread_local CommonFiberDomainThread* s_obj_eligible_local = nullptr;

}  // namespace

namespace internal {

// Weak, so a strong definition linked into the program replaces it without any registration.
__attribute__((weak)) uint64_t FiberStackSizeForSchedulable(const Schedulable* /*s*/) { return 0; }

int StackSizeClassForSchedulable(const Schedulable* s, int32_t default_size) {
  uint64_t requested = 0;
  if (s != nullptr && (s->flags.load(std::memory_order_acquire) & Schedulable::kSchedulableFiberBacked) != 0) {
    requested = FiberStackSizeForSchedulable(s);
  }
  // A default of zero or below is passed on as 0, which also keeps a negative flag value from
  // turning into a huge unsigned size.
  return InternalRequestedStackSizeToStackSizeClass(
      requested, default_size > 0 ? static_cast<uint64_t>(default_size) : 0);
}

thread::Options ThreadOptionsForSchedulable(const Schedulable* s, int32_t default_size) {
  thread::Options options;
  // The size comes from the class, not from the raw request, so all threads of one class get equal
  // stacks and can stand in for each other in the pool.
  options.set_stack_size(StackSizeClassToStackSize(StackSizeClassForSchedulable(s, default_size)));
  return options;
}

// The scheduler's answer decides what happens: null means `s` has no slot and blocks again, now
// without a time limit; another schedulable means `s` gives way to it and sleeps; `s` itself means
// it simply carries on.
bool RunTimeoutEpilogue(Domain* domain, Schedulable* s) {
  Schedulable* r = Downcalls::DomainObservedTimeout(s);
  if (r == nullptr) {
    domain->BlockCurrent(s, KernelTimeout::Never());
  } else if (r != s) {
    domain->SwapCurrent(s, r, KernelTimeout::Never());
  }
  return false;
}

Schedulable* NewExecutableSchedulable(Domain* domain, base::scheduling::Scheduler* scheduler,
                                      void (*entry)(void*), void* arg) {
  if (scheduler->domain() != domain) {
    RAW_LOG(FATAL, "Check %s failed: %s", "scheduler->domain() == this",
            "scheduler from remote domain");
  }
  Schedulable* s = scheduler->NewManagedSchedulable(Schedulable::kExecutable);
  s->entry = entry;
  s->arg = arg;
  uint32_t flags = s->flags.load(std::memory_order_relaxed);
  // Clears one bit and keeps the rest; a failed exchange reloads `flags`, so bits changed
  // meanwhile by others are not lost.
  while (!s->flags.compare_exchange_weak(flags, flags & ~Schedulable::kSchedulableFiberBacked,
                                         std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  return s;
}

bool HandOverHostingThread(Schedulable* current, Schedulable* target,
                           base::scheduling::DomainFunctor* functor) {
  // The atomic OR decides races for `target`: only the caller that saw the bit clear goes on. For
  // a loser the bit was already set, so there is nothing to undo.
  const uint32_t old = target->flags.fetch_or(Schedulable::kSchedulableManagedFlagBound,
                                              std::memory_order_acq_rel);
  if ((old & Schedulable::kSchedulableManagedFlagBound) != 0) return false;
  functor->entry = target->entry;
  functor->arg = target->arg;
  target->hosting_thread = current->hosting_thread;
  return true;
}

void DisableReschedulingForBlockingRegion() {
  core::base_internal::ThreadIdentity* identity =
      core::base_internal::CurrentThreadIdentityIfPresent();
  if (identity == nullptr) {
    RAW_LOG(FATAL, "Check %s failed: %s", "Domain::DisableRescheduling()",
            "Unexpected DomainStartPBR call: no thread identity.");
  }
  ++identity->scheduling_disabled_depth;
}

}  // namespace internal

CommonFiberDomain::CommonFiberDomain(std::string_view name, int concurrency)
    : Domain(name, concurrency),
      thread_pool_(std::string(name) + "-thread_pool"),
      default_stack_size_(FLAGS_fibers_default_thread_stack_size) {
  set_counters(std::make_shared<internal::PerDomainCounters>());
}

CommonFiberDomain::~CommonFiberDomain() { live_threads_.fetch_sub(1, std::memory_order_acq_rel); }

Schedulable* CommonFiberDomain::CreateExecutableSchedulable(base::scheduling::Scheduler* scheduler,
                                                            void (*entry)(void*), void* arg) {
  return internal::NewExecutableSchedulable(this, scheduler, entry, arg);
}

bool CommonFiberDomain::DonateHostingThread(Schedulable* current, Schedulable* target,
                                            base::scheduling::DomainFunctor* functor) {
  return internal::HandOverHostingThread(current, target, functor);
}

CommonFiberDomainThread* CommonFiberDomain::PickThreadForSchedulable(Schedulable* s) {
  const int c = internal::StackSizeClassForSchedulable(s, default_stack_size_);
  CommonFiberDomainThread* eligible = s_obj_eligible_local;
  // The calling thread takes it only when it is a thread of this domain with the right stack.
  if (eligible != nullptr && eligible->domain() == this && eligible->StackSizeClass() == c) {
    // The slot is good for one schedulable. Emptying it tells the work loop that work has arrived,
    // and sends a further schedulable created during the same deletion to the pool or a new
    // thread.
    s_obj_eligible_local = nullptr;
    eligible->Bind(s);
    return nullptr;
  }
  CommonFiberThread* idle = thread_pool_.TryGetIdleThread(c);
  if (idle == nullptr) {
    StartNewThread(s);
    return nullptr;
  }
  CommonFiberDomainThread* t = static_cast<CommonFiberDomainThread*>(idle);
  // Must come before the caller resumes the thread, since a thread that wakes with no next
  // schedulable ends.
  t->Bind(s);
  return t;
}

void CommonFiberDomain::WaitForThreads() {
  thread_pool_.WaitForThreads();
  // A thread leaves the pool's active list before it lowers live_threads_, so this second wait
  // covers threads between those two steps. With two threads left the count is 3, and it must fall
  // to 1.
  internal::WaitUntilPolitely(
      [this] { return live_threads_.load(std::memory_order_acquire) == 1; });
}

CommonFiberDomainThread::CommonFiberDomainThread(CommonFiberDomain* domain, std::string_view name,
                                                 Schedulable* s)
    : CommonFiberThread(internal::ThreadOptionsForSchedulable(s, domain->default_stack_size()),
                        name),
      domain_(domain),
      reclaim_stack_(options().stack_size() > kReclaimStackAboveBytes),
      next_schedulable_(s) {
  // Counted at construction rather than in Run(), so WaitForThreads() also waits for a thread that
  // has not begun running.
  domain_->live_threads_.fetch_add(1, std::memory_order_acq_rel);
}

CommonFiberDomainThread::~CommonFiberDomainThread() {
  domain_->thread_pool()->RemoveActiveThread(this);
  // Kept last in this body: once the count drops, WaitForThreads() may return and the domain may
  // go away.
  domain_->live_threads_.fetch_sub(1, std::memory_order_acq_rel);
}

void CommonFiberDomainThread::Exit() { domain_->RawResume(this); }

void CommonFiberDomainThread::Bind(Schedulable* schedulable) {
  if (domain_->IsBoundToThread(schedulable)) {
    RAW_LOG(FATAL, "Check %s failed: %s", "!domain_->IsBoundToThread(schedulable)",
            "already bound");
  }
  RAW_CHECK(next_schedulable_ == nullptr, "next_schedulable_ != nullptr");
  next_schedulable_ = schedulable;
}

CommonFiberDomainThread** CommonFiberDomainThread::EligibleLocalPtr() {
  return &s_obj_eligible_local;
}

void CommonFiberDomainThread::Run() {
  domain_->thread_pool()->AddNewActiveThread(this);
  WorkLoop();
  // The thread object owns itself, so it must be heap allocated, and nobody may use it after its
  // loop returns.
  delete this;
}

void CommonFiberDomainThread::RunWorkLoop() {
  internal::StackReclaimer reclaimer;
  // Wakes the thread that is to run `next` (its host, or one picked for it).
  auto wake = [this](Schedulable* next) {
    CommonFiberDomainThread* t = domain_->IsBoundToThread(next)
                                     ? CommonFiberDomain::HostOf(next)
                                     : domain_->PickThreadForSchedulable(next);
    if (t != nullptr) domain_->RawResume(t);
  };
  for (;;) {
    Schedulable* s = next_schedulable_;
    next_schedulable_ = nullptr;
    void (*const entry)(void*) = s->entry;
    void* const arg = s->arg;
    // Stored before the bound flag is set below, so a thread that sees that flag can already read
    // the host.
    s->hosting_thread = this;
    const uint32_t old =
        s->flags.fetch_or(CommonFiberDomain::kSchedulableManagedFlagBound, std::memory_order_acq_rel);
    if ((old & CommonFiberDomain::kSchedulableManagedFlagBound) != 0) {
      RAW_LOG(FATAL, "Check %s failed: %s",
              "next->set_managed_flag(CommonFiberDomain::kSchedulableManagedFlagBound)",
              "schedulable already bound");
    }
    Domain::SetCurrentThreadSchedulable(s);
    entry(arg);
    Domain::SetCurrentThreadSchedulable(nullptr);

    // `s` has finished: its slot passes to `next`, or falls idle.
    Schedulable* next = Downcalls::DomainObservedBlocking(s);
    // The entry has returned, so its deep stack pages are no longer needed. A stack of exactly
    // 65536 bytes is not reclaimed.
    if (reclaim_stack_) reclaimer.ReduceMemoryUsage();
    // An unbound `next` runs right here without a thread switch. The eligible slot is still empty
    // at this point, so deleting `s` cannot fill next_schedulable_ before Bind(next) does.
    if (next != nullptr && !domain_->IsBoundToThread(next)) {
      base::scheduling::DeleteSchedulable(s);
      Bind(next);
      continue;
    }
    // Deleting `s` may hand this thread new work through the eligible pointer.
    s_obj_eligible_local = this;
    base::scheduling::DeleteSchedulable(s);
    if (s_obj_eligible_local != this) {
      // `next` was already bound at the check above, so its own host is woken while this thread
      // turns to the work it just received.
      if (next != nullptr) wake(next);
      continue;
    }
    s_obj_eligible_local = nullptr;
    if (!domain_->thread_pool()->TryAddIdleThread(this)) {
      // The pool refused this thread, which now ends; `next` must still be woken first, or the
      // slot passed to it would go unused.
      if (next != nullptr) wake(next);
      return;
    }
    // Another thread may bind and resume this one as soon as it is in the pool. That wake-up is
    // not lost, because a resume that comes early makes the following block return at once.
    if (next != nullptr) {
      domain_->RawSwap(this, CommonFiberDomain::HostOf(next), KernelTimeout::Never());
    } else {
      domain_->RawBlock(this, KernelTimeout::Never());
    }
    if (next_schedulable_ == nullptr) return;
  }
}

}  // namespace thread
