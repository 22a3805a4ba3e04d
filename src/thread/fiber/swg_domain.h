// Switch-to-group ("swg") fibre domains: fibres run on worker threads that belong to one kernel
// switch-to group. The kernel lets one worker per designate thread run at a time and tells the
// designates when a worker blocks in the kernel or becomes ready again, so a fibre whose thread
// blocks in a system call gives its slot to the next schedulable without any help from the code
// that blocks, and its wake-up is accounted before the thread may run on.
//
// Version 1 keeps per-worker flags under a spin lock (switch-ready, observed-blocked, deferred) to
// match blocks with wake-ups, and makes a leaving worker wait until every designate has finished
// its current round; version 2 (group interface level 2) has the kernel acknowledge each observed
// block instead. Both are made only on request (flag fibers_experimental_use_swg_domain) and only
// when the kernel has groups; elsewhere NewSwgDomain answers null.
//
// Designate threads block every signal. Workers run the common domain-thread work loop with this
// domain's primitives. Unexpected kernel answers end the process through the raw logger.
#ifndef THREAD_FIBER_SWG_DOMAIN_H_
#define THREAD_FIBER_SWG_DOMAIN_H_

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "base/commandlineflags.h"
#include "core/base/internal/spinlock.h"
#include "core/base/internal/thread_identity.h"
#include "dunmerrick/api/base/switchto.h"
#include "dunmerrick/api/base/switchto_group.h"
#include "thread/fiber/fiber_domain_support.h"
#include "thread/thread.h"

VORNEL_DECLARE_bool(swg_domain_v2);
VORNEL_DECLARE_bool(swg_domain_enable_with_tsan);

namespace thread {

class SwgDomain;

class SwgWorkerThread : public CommonFiberDomainThread {
 public:
  using DestinationTarget = dunmerrick::api::base::SwitchTo::DestinationTarget;

  SwgWorkerThread(SwgDomain* domain, std::string_view name, Schedulable* s);

 protected:
  void WorkLoop() override;

 private:
  friend class SwgDomain;
  friend class SwgDesignateThread;

  SwgDomain* swg_domain() const;

  core::base_internal::ThreadIdentity* thread_identity_ = nullptr;
  DestinationTarget target_ = 0;
  // The worker sits in the group's waiter queue: it is resumed with RequeueWaiter or switched to
  // with the waiter form of the switch.
  std::atomic<bool> waiting_{false};
  // Version 1, under lock_ (taken after the identity's schedulable lock, never before it).
  bool switch_ready_ = false;
  core::base_internal::SpinLock lock_;
  bool observed_blocked_ = false;
  bool deferred_ = false;
};

class SwgDesignateThread : public Thread {
 public:
  SwgDesignateThread(SwgDomain* domain, std::string_view name);

  void set_exiting() { exiting_.store(true, std::memory_order_relaxed); }

 protected:
  void Run() override;

 private:
  friend class SwgDomain;
  friend class SwgWorkerThread;

  // A worker that became ready after blocking in the kernel.
  void HandleReady(SwgWorkerThread* w);
  // Lets the worker with `target` run, and handles the workers that block meanwhile.
  void RunWorker(SwgWorkerThread::DestinationTarget target);

  SwgDomain* domain_;
  std::atomic<int32_t> epoch_{0};  // version 1: a futex word that leaving workers wait on
  std::atomic<bool> exiting_{false};
};

class SwgDomain : public CommonFiberDomain {
 public:
  // Use NewSwgDomain / NewSwgDomainV2.
  SwgDomain(int version, std::string_view name, int concurrency);
  ~SwgDomain() override;

  void ResumeAdditionalSchedulable(Schedulable* s) override;
  bool BlockCurrent(Schedulable* s, KernelTimeout t) override;
  bool SwapCurrent(Schedulable* prev, Schedulable* next, KernelTimeout t) override;
  // The designates observe blocking: nothing to do around a potentially blocking region.
  void DomainStartPotentiallyBlockingRegion(Schedulable* s) override;
  void DomainFinishPotentiallyBlockingRegion(Schedulable* s) override;
  void EnteringScheduler(Schedulable* s) override;
  void DomainTestDisableRescheduling() override;

  void StartNewThread(Schedulable* s) override;
  bool RawBlock(CommonFiberDomainThread* t, KernelTimeout timeout) override;
  void RawResume(CommonFiberDomainThread* t) override;
  bool RawSwap(CommonFiberDomainThread* from, CommonFiberDomainThread* to,
               KernelTimeout timeout) override;

  int version() const { return version_; }
  dunmerrick::api::base::SwitchToGroup* swg() const { return group_; }
  int num_designates() const { return static_cast<int>(designates_.size()); }
  const SwgDesignateThread* designate(int i) const { return designates_[i].get(); }

 private:
  friend class SwgDesignateThread;
  friend class SwgWorkerThread;

  void SpawnDesignates();
  bool Block(SwgWorkerThread* w, KernelTimeout t);
  void Resume(SwgWorkerThread* w);
  bool Swap(SwgWorkerThread* curr, SwgWorkerThread* next, KernelTimeout t);
  // The thread to run `s` on: its host when bound, else a picked one (null when none is to be
  // woken).
  SwgWorkerThread* ThreadFor(Schedulable* s);
  // The host of `r` when it is bound to a worker that sits in the waiter queue, else null.
  SwgWorkerThread* WaitingHostOf(Schedulable* r);

  int version_;
  dunmerrick::api::base::SwitchToGroup* group_;
  std::vector<std::unique_ptr<SwgDesignateThread>> designates_;
  std::atomic<int32_t> leaving_workers_{0};  // version 1
  std::atomic<bool> test_disable_rescheduling_{false};
};

// Whether the kernel has switch-to groups.
bool SwgDomainAvailable();
// A version-2 domain when flag swg_domain_v2 is set and the kernel offers interface level 2, else
// a version-1 domain; null when the kernel has no groups.
base::scheduling::Domain* NewSwgDomain(std::string_view name, int concurrency);
// Null below interface level 2.
base::scheduling::Domain* NewSwgDomainV2(std::string_view name, int concurrency);

}  // namespace thread

#endif  // THREAD_FIBER_SWG_DOMAIN_H_
