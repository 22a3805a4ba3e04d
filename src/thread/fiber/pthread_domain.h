// The pthread domain: a fibre domain in which every chain of schedulables gets a plain thread of
// its own, and a thread sleeps on its POSIX semaphore while its schedulable waits for a slot. A
// bound schedulable's host is its thread's semaphore. Threads are never pooled: a thread runs
// schedulables while their slots pass to unbound successors and ends when none is left.
//
// `live_threads_` counts the threads started and not yet finished; the destructor waits until it
// is 0. Thread-safe. Binding a bound schedulable and unexpected wait errors end the process
// through the raw logger.
#ifndef THREAD_FIBER_PTHREAD_DOMAIN_H_
#define THREAD_FIBER_PTHREAD_DOMAIN_H_

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "thread/scheduling/domain.h"
#include "thread/scheduling/schedulable.h"
#include "thread/thread.h"

namespace thread {

class PthreadDomain : public base::scheduling::Domain {
 public:
  using Schedulable = base::scheduling::Schedulable;
  static constexpr uint32_t kSchedulableManagedFlagBound = Schedulable::kSchedulableManagedFlagBound;

  PthreadDomain(std::string_view name, int concurrency);
  ~PthreadDomain() override;

  Schedulable* CreateExecutableSchedulable(base::scheduling::Scheduler* scheduler,
                                           void (*entry)(void*), void* arg) override;
  void ResumeAdditionalSchedulable(Schedulable* s) override;
  bool BlockCurrent(Schedulable* s, KernelTimeout t) override;
  bool SwapCurrent(Schedulable* prev, Schedulable* next, KernelTimeout t) override;
  bool DonateHostingThread(Schedulable* current, Schedulable* target,
                           base::scheduling::DomainFunctor* functor) override;

  int64_t live_threads() const { return live_threads_.load(std::memory_order_acquire); }

 private:
  friend class PthreadDomainThread;

  // Starts a thread that runs `s` (unbound).
  void StartThread(Schedulable* s);

  int32_t default_stack_size_;
  std::atomic<int64_t> live_threads_{0};
};

class PthreadDomainThread : public Thread {
 public:
  using Schedulable = base::scheduling::Schedulable;

  PthreadDomainThread(PthreadDomain* domain, Schedulable* s);
  ~PthreadDomainThread() override;

 protected:
  void Run() override;

 private:
  // Binds `s` to this thread: sets its bound flag and makes the semaphore its host.
  void Bind(Schedulable* s);

  PthreadDomain* domain_;
  Schedulable* current_;
  void (*entry_)(void*) = nullptr;
  void* arg_ = nullptr;
  sem_t sem_;
};

// A new pthread domain with `concurrency` slots; the caller owns it.
base::scheduling::Domain* NewPthreadDomain(std::string_view name, int concurrency);

}  // namespace thread

#endif  // THREAD_FIBER_PTHREAD_DOMAIN_H_
