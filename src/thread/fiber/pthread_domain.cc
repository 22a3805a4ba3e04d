/*
 * Gives an unbound schedulable a new thread and wakes a bound one through its thread's semaphore.
 * `StartThread` creates the thread object, whose `Run` binds the schedulable, calls its entry and
 * then asks the scheduling framework for a successor. An unbound successor is run on the same
 * thread, while a bound one is posted and the loop ends. `BlockCurrent` and `SwapCurrent` are the
 * sleeping side of the same semaphore. The bound flag and the live thread count are the state the
 * threads share.
 */
#include "thread/fiber/pthread_domain.h"

#include <cerrno>
#include <memory>
#include <string>

#include "core/base/internal/raw_logging.h"
#include "thread/context.h"
#include "thread/fiber/fiber_domain_support.h"
#include "thread/fiber/internal/fiber_thread_pool.h"
#include "thread/fiber/internal/per_domain_counters.h"
#include "thread/scheduling/downcalls.h"
#include "thread/scheduling/scheduler.h"

namespace thread {

namespace {

using base::scheduling::Downcalls;
using base::scheduling::Schedulable;
using KernelTimeout = core::synchronization_internal::KernelTimeout;

sem_t* HostSemaphore(const Schedulable* s) { return static_cast<sem_t*>(s->hosting_thread); }

// The acquire load pairs with the `fetch_or` in `Bind`: whoever sees the flag also sees
// `hosting_thread`, so `HostSemaphore` may be used after a true answer.
bool IsBound(const Schedulable* s) {
  return (s->flags.load(std::memory_order_acquire) & PthreadDomain::kSchedulableManagedFlagBound) !=
         0;
}

}  // namespace

PthreadDomain::PthreadDomain(std::string_view name, int concurrency)
    : Domain(name, concurrency), default_stack_size_(FLAGS_fibers_default_thread_stack_size) {}

PthreadDomain::~PthreadDomain() {
  internal::WaitUntilPolitely(
      [this] { return live_threads_.load(std::memory_order_acquire) == 0; });
}

Schedulable* PthreadDomain::CreateExecutableSchedulable(base::scheduling::Scheduler* scheduler,
                                                        void (*entry)(void*), void* arg) {
  return internal::NewExecutableSchedulable(this, scheduler, entry, arg);
}

void PthreadDomain::StartThread(Schedulable* s) {
  auto* t = new PthreadDomainThread(this, s);
  // Counted before `Start`, or a quick thread could subtract itself first and the destructor could
  // see 0 while a thread is still running.
  live_threads_.fetch_add(1, std::memory_order_acq_rel);
  t->Start();
}

void PthreadDomain::ResumeAdditionalSchedulable(Schedulable* s) {
  if (IsBound(s)) {
    // A post that comes before the thread sleeps is not lost: the count stays at 1 and the next
    // wait returns at once.
    sem_post(HostSemaphore(s));
  } else {
    StartThread(s);
  }
}

bool PthreadDomain::BlockCurrent(Schedulable* s, KernelTimeout t) {
  sem_t* sem = HostSemaphore(s);
  if (!t.has_timeout()) {
    while (sem_wait(sem) != 0) {
      RAW_CHECK(errno == EINTR, "unexpected wait exit");
    }
    return true;
  }
  // The deadline is absolute and computed once, so retries after a signal (EINTR) do not lengthen
  // the wait.
  const timespec deadline = t.MakeAbsTimespec();
  for (;;) {
    if (sem_timedwait(sem, &deadline) == 0) return true;
    if (errno == EINTR) continue;
    RAW_CHECK(errno == ETIMEDOUT, "unexpected wait exit");
    return internal::RunTimeoutEpilogue(this, s);
  }
}

bool PthreadDomain::SwapCurrent(Schedulable* prev, Schedulable* next, KernelTimeout t) {
  // `next` is resumed first, since this thread may then sleep. A wake-up for `prev` arriving
  // between the two calls is kept by its semaphore.
  ResumeAdditionalSchedulable(next);
  return BlockCurrent(prev, t);
}

bool PthreadDomain::DonateHostingThread(Schedulable* current, Schedulable* target,
                                        base::scheduling::DomainFunctor* functor) {
  return internal::HandOverHostingThread(current, target, functor);
}

PthreadDomainThread::PthreadDomainThread(PthreadDomain* domain, Schedulable* s)
    : Thread(internal::ThreadOptionsForSchedulable(s, domain->default_stack_size_),
             domain->name() + "-PDomainT"),
      domain_(domain),
      current_(s) {
  sem_init(&sem_, 0, 0);
}

PthreadDomainThread::~PthreadDomainThread() { sem_destroy(&sem_); }

void PthreadDomainThread::Bind(Schedulable* s) {
  entry_ = s->entry;
  arg_ = s->arg;
  // Must be written before the flag is set, because other threads read it as soon as they see the
  // flag.
  s->hosting_thread = &sem_;
  const uint32_t old =
      s->flags.fetch_or(PthreadDomain::kSchedulableManagedFlagBound, std::memory_order_acq_rel);
  if ((old & PthreadDomain::kSchedulableManagedFlagBound) != 0) {
    RAW_LOG(FATAL, "Check %s failed: %s",
            "schedulable->set_managed_flag( PthreadDomain::kSchedulableManagedFlagBound)",
            "schedulable already bound");
  }
}

void PthreadDomainThread::Run() {
  Schedulable* s = current_;
  Bind(s);
  while (s != nullptr) {
    base::scheduling::Domain::SetCurrentThreadSchedulable(s);
    entry_(arg_);
    base::scheduling::Domain::SetCurrentThreadSchedulable(nullptr);
    current_ = nullptr;
    Schedulable* next = Downcalls::DomainObservedBlocking(s);
    // Deleted only now, because the call above still works on `s`; `next` is a different
    // schedulable and outlives it.
    base::scheduling::DeleteSchedulable(s);
    s = nullptr;
    if (next == nullptr) break;
    // A bound successor has its own thread asleep, so it is posted; `s` stays null and this thread
    // ends.
    if (IsBound(next)) {
      domain_->ResumeAdditionalSchedulable(next);
    } else {
      Bind(next);
      s = next;
      current_ = next;
    }
  }
  // Copied because `delete this` destroys the member. The count drops last: at 0 the domain's
  // destructor may go on, so the domain must not be touched afterwards.
  PthreadDomain* domain = domain_;
  delete this;
  domain->live_threads_.fetch_sub(1, std::memory_order_acq_rel);
}

base::scheduling::Domain* NewPthreadDomain(std::string_view name, int concurrency) {
  base::WithContext empty{base::Context()};
  PthreadDomain* domain = new PthreadDomain(name, concurrency);
  domain->set_counters(std::make_shared<internal::PerDomainCounters>());
  domain->MarkFullyConstructed();
  return domain;
}

}  // namespace thread
