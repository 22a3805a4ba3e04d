// The futex domain: a fibre domain whose pooled threads sleep on a futex word each and hand the
// processor over with the futex swap (one kernel call where the kernel offers it, a wake then a
// wait elsewhere).
//
// A thread's futex word is 0 while it runs with no wake-up queued, kWakeUpQueued (1) when a
// wake-up arrived while it ran, and kBlocked (-1) while it sleeps on the word. It changes only by
// atomic add and compare-and-swap; at most one wake-up is ever queued, since every wake-up of a
// schedulable goes to exactly one thread. Protocol violations (a second queued wake-up, a double
// block, a swap to oneself) end the process through the raw logger.
//
// Thread-safe. Blocking and waking allocate nothing.
#ifndef THREAD_FIBER_FUTEX_DOMAIN_H_
#define THREAD_FIBER_FUTEX_DOMAIN_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/commandlineflags.h"
#include "thread/fiber/fiber_domain_support.h"

VORNEL_DECLARE_bool(futex_domain_offload_blocking);

namespace thread {

class FutexDomain;

class FutexDomainThread : public CommonFiberDomainThread {
 public:
  static constexpr int32_t kWakeUpQueued = 1;
  static constexpr int32_t kBlocked = -1;

  FutexDomainThread(FutexDomain* domain, std::string_view name, Schedulable* s);

  std::atomic<int> word{0};

 protected:
  void WorkLoop() override { RunWorkLoop(); }
};

class FutexDomain : public CommonFiberDomain {
 public:
  FutexDomain(std::string_view name, int concurrency);
  ~FutexDomain() override;

  void ResumeAdditionalSchedulable(Schedulable* s) override;
  bool BlockCurrent(Schedulable* s, KernelTimeout t) override;
  bool SwapCurrent(Schedulable* prev, Schedulable* next, KernelTimeout t) override;
  void DomainStartPotentiallyBlockingRegion(Schedulable* s) override;

  void StartNewThread(Schedulable* s) override;
  bool RawBlock(CommonFiberDomainThread* t, KernelTimeout timeout) override;
  void RawResume(CommonFiberDomainThread* t) override;
  bool RawSwap(CommonFiberDomainThread* from, CommonFiberDomainThread* to,
               KernelTimeout timeout) override;

 private:
  // The thread to run `s`: its host when bound, else the one picked for it (null: none needed).
  CommonFiberDomainThread* ThreadFor(Schedulable* s);
};

namespace internal {

// The futex protocol on one thread's word (futex_domain.h). Resume wakes the word's sleeper or
// queues the wake-up. Block consumes a queued wake-up or sleeps until resumed or `t` passes;
// whether it was resumed. Swap resumes `next` and blocks on `curr` as one hand-over.
void FutexResume(std::atomic<int>* word);
bool FutexBlock(std::atomic<int>* word, core::synchronization_internal::KernelTimeout t);
bool FutexSwap(std::atomic<int>* curr, std::atomic<int>* next,
               core::synchronization_internal::KernelTimeout t);

}  // namespace internal

// A new futex domain with `concurrency` slots; the caller owns it.
base::scheduling::Domain* NewFutexDomain(std::string_view name, int concurrency);
bool FutexDomainAvailable();

}  // namespace thread

#endif  // THREAD_FIBER_FUTEX_DOMAIN_H_
