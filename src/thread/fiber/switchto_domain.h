// The switch-to domain: a fibre domain whose pooled threads hand the processor to each other with
// the production kernel's switch-to. A blocked thread waits in the kernel on its own kernel thread
// id (its target), a resume wakes exactly that thread, and a swap runs the target on the caller's
// processor while the caller waits. Only kernels that offer switch-to can have one
// (SwitchToDomainAvailable); elsewhere nothing creates it.
//
// Tear mode (flag switchto_domain_use_tear): a thread blocked longer than
// switchto_domain_tear_timeout_ms tears itself, so that the kernel keeps less for it until it is
// resumed. A thread's tear word counts resumes (+1) against wake-ups (-1); -1 means the thread is,
// or is about to be, torn, and the resume that brings it back to 0 untears it before resuming it.
// It changes by atomic add only. Every unexpected kernel answer ends the process through the raw
// logger.
//
// Thread-safe. Blocking and waking allocate nothing.
#ifndef THREAD_FIBER_SWITCHTO_DOMAIN_H_
#define THREAD_FIBER_SWITCHTO_DOMAIN_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/commandlineflags.h"
#include "dunmerrick/api/base/switchto.h"
#include "thread/fiber/fiber_domain_support.h"

VORNEL_DECLARE_bool(switchto_domain_offload_blocking);
VORNEL_DECLARE_bool(switchto_domain_use_tear);
VORNEL_DECLARE_int32(switchto_domain_tear_timeout_ms);

namespace thread {

class SwitchToDomain;

class SwitchToDomainThread : public CommonFiberDomainThread {
 public:
  SwitchToDomainThread(SwitchToDomain* domain, std::string_view name, Schedulable* s);

  // The thread's kernel thread id, recorded when its loop starts (0 before).
  dunmerrick::api::base::SwitchTo::DestinationTarget target = 0;
  std::atomic<int> tear_word{0};

 protected:
  void WorkLoop() override;
};

class SwitchToDomain : public CommonFiberDomain {
 public:
  SwitchToDomain(std::string_view name, int concurrency);
  ~SwitchToDomain() override;

  // Turns tear mode off, with one warning, when the kernel cannot tear.
  static void TearInit();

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
  CommonFiberDomainThread* ThreadFor(Schedulable* s);
};

namespace internal {

// The switch-to primitives, in tear mode when the flag is set. Block is called by the thread that
// owns `tear_word`; whether it was resumed. Resume wakes the thread with `target`. Swap runs
// `next_target` and blocks the caller as Block does.
bool SwitchToBlock(std::atomic<int>* tear_word, core::synchronization_internal::KernelTimeout t);
void SwitchToResume(dunmerrick::api::base::SwitchTo::DestinationTarget target,
                    std::atomic<int>* tear_word);
bool SwitchToSwap(std::atomic<int>* curr_tear_word,
                  dunmerrick::api::base::SwitchTo::DestinationTarget next_target,
                  std::atomic<int>* next_tear_word, core::synchronization_internal::KernelTimeout t);

}  // namespace internal

bool SwitchToDomainAvailable();
// A new switch-to domain with `concurrency` slots; the caller owns it. Switch-to must be available.
base::scheduling::Domain* NewSwitchToDomain(std::string_view name, int concurrency);

}  // namespace thread

#endif  // THREAD_FIBER_SWITCHTO_DOMAIN_H_
