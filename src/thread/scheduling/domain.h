// Domain: owns the OS threads behind a fixed number of execution slots and knows how to block,
// resume and switch them. Concrete domains implement the pure operations; the framework
// (downcalls.h) calls them when a schedulable gives up or regains a slot.
//
// A domain has at most one root scheduler. Domains are listed process-wide (GetDomainList, under
// domain_list_mutex) from MarkFullyConstructed until destruction.
//
// A potentially blocking region is a stretch in which a schedulable's thread may block in the
// kernel outside the framework (a static initialisation of another thread, a long sleep); the
// default region operations hand the slot to another thread for its duration.
#ifndef THREAD_SCHEDULING_DOMAIN_H_
#define THREAD_SCHEDULING_DOMAIN_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "core/synchronization/internal/kernel_timeout.h"
#include "core/synchronization/mutex.h"
#include "thread/scheduling/schedulable.h"

namespace thread {
namespace internal {
struct PerDomainCounters;
}  // namespace internal
}  // namespace thread

namespace base {
namespace scheduling {

class Scheduler;

// Work that a domain runs on a donated thread: DonateHostingThread hands it the entry function
// and argument of the schedulable that the thread is to host.
class DomainFunctor {
 public:
  virtual ~DomainFunctor() = default;
  virtual void Run() = 0;

  void (*entry)(void*) = nullptr;
  void* arg = nullptr;
};

class Domain {
 public:
  using KernelTimeout = core::synchronization_internal::KernelTimeout;

  Domain(std::string_view name, int concurrency);
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;
  virtual ~Domain();

  virtual Schedulable* CreateExecutableSchedulable(Scheduler* scheduler, void (*entry)(void*),
                                                   void* arg) = 0;
  // Runs `s`, which was handed a slot, on another thread of the domain.
  virtual void ResumeAdditionalSchedulable(Schedulable* s) = 0;
  // The calling thread, running `s`, waits until `s` is given a slot again or `t` passes; true
  // when it was given one.
  virtual bool BlockCurrent(Schedulable* s, KernelTimeout t) = 0;
  // The calling thread hands its slot from `prev` to `next` and waits as BlockCurrent does.
  virtual bool SwapCurrent(Schedulable* prev, Schedulable* next, KernelTimeout t) = 0;
  virtual void DomainStartPotentiallyBlockingRegion(Schedulable* s);
  virtual void DomainFinishPotentiallyBlockingRegion(Schedulable* s);
  virtual void EnteringScheduler(Schedulable* /*s*/) {}
  virtual void DomainTestDisableRescheduling() {}
  // Lets the thread hosting `from` host `to` too, running `fn`; false when `to` is bound already.
  virtual bool DonateHostingThread(Schedulable* from, Schedulable* to, DomainFunctor* fn) = 0;

  // Appends the domain to the domain list; the concrete domain's factory calls it last.
  void MarkFullyConstructed();

  // Registers the root scheduler; a second one is fatal.
  void set_root_scheduler(Scheduler* scheduler);
  Scheduler* root_scheduler() const { return root_scheduler_; }

  // Binds the calling thread to `s` (null unbinds).
  static void SetCurrentThreadSchedulable(Schedulable* s);

  std::shared_ptr<thread::internal::PerDomainCounters> MutableCounters() const {
    return counters_;
  }
  void set_counters(std::shared_ptr<thread::internal::PerDomainCounters> counters) {
    counters_ = std::move(counters);
  }

  const std::string& name() const { return name_; }
  int concurrency() const { return concurrency_; }

 private:
  std::shared_ptr<thread::internal::PerDomainCounters> counters_;
  std::string name_;
  int32_t concurrency_;
  Scheduler* root_scheduler_ = nullptr;
};

// The process's domains; guarded by domain_list_mutex.
std::list<Domain*>* GetDomainList();
extern core::Mutex domain_list_mutex;

// The calling thread's current schedulable, or null when it is not bound to one.
Schedulable* CurrentThreadSchedulable();

// The domain that `s` belongs to (through its scheduler, or the one its root slot serves).
Domain* DomainOf(Schedulable* s);

}  // namespace scheduling
}  // namespace base

#endif  // THREAD_SCHEDULING_DOMAIN_H_
