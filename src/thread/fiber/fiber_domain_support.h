// The common machinery of the fibre domains whose threads come from a pool of their own (futex and
// switch-to domains): CommonFiberDomain creates executable schedulables, picks the thread that is
// to run a schedulable next, and owns the pool; CommonFiberDomainThread runs schedulables one after
// another in the domain-thread work loop and parks in the pool between them.
//
// A running schedulable is bound to one domain thread (its bound flag is set, and its entry-function
// field names that thread, its host). A thread's `next_schedulable_` is the schedulable it is to run
// next, set by the thread that hands it over before waking it. `live_threads_` counts 1 plus the
// domain threads constructed and not yet destroyed.
//
// The concrete domains supply the three raw primitives: RawBlock (the calling thread, which is `t`,
// sleeps until resumed or the time-out passes; whether it was resumed), RawResume (wakes `t`, or
// lets its next RawBlock return at once) and RawSwap (wakes `to` and sleeps as RawBlock).
//
// Thread-safe. Nothing here allocates on the paths that block or wake; fatal checks go through the
// raw logger.
#ifndef THREAD_FIBER_FIBER_DOMAIN_SUPPORT_H_
#define THREAD_FIBER_FIBER_DOMAIN_SUPPORT_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/commandlineflags.h"
#include "thread/fiber/internal/fiber_thread_pool.h"
#include "thread/scheduling/domain.h"
#include "thread/scheduling/schedulable.h"
#include "thread/scheduling/scheduler.h"
#include "thread/thread.h"

VORNEL_DECLARE_int32(fibers_default_thread_stack_size);

namespace thread {

class CommonFiberDomainThread;

namespace internal {

// The stack size the fibre behind a fibre-backed schedulable asks for (0: the default). The fibre
// layer provides it; without one every schedulable takes the default.
uint64_t FiberStackSizeForSchedulable(const base::scheduling::Schedulable* s);

// The stack-size class that `s` (null: a schedulable without a fibre) needs, given the domain's
// default stack size.
int StackSizeClassForSchedulable(const base::scheduling::Schedulable* s, int32_t default_size);

// Default thread options with the stack size of the class that `s` needs.
thread::Options ThreadOptionsForSchedulable(const base::scheduling::Schedulable* s,
                                            int32_t default_size);

// After a timed wait of `s` expired: the time-out stands in for the post that did not come; `s`
// waits for its slot when it has none, or hands it on. Always false (the wait timed out).
bool RunTimeoutEpilogue(base::scheduling::Domain* domain, base::scheduling::Schedulable* s);

// A new executable schedulable of `scheduler` (which must belong to `domain`) that runs
// entry(arg) and is not backed by a fibre.
base::scheduling::Schedulable* NewExecutableSchedulable(base::scheduling::Domain* domain,
                                                        base::scheduling::Scheduler* scheduler,
                                                        void (*entry)(void*), void* arg);

// Lets the thread hosting `current` run `target` next through `functor`: binds `target` and hands
// it that thread. False, with nothing changed, when `target` is bound already.
bool HandOverHostingThread(base::scheduling::Schedulable* current,
                           base::scheduling::Schedulable* target,
                           base::scheduling::DomainFunctor* functor);

// The start of a potentially blocking region in a fibre domain: raises the calling thread's
// scheduling-disabled depth (the region's end lowers it). Without a thread identity the process
// ends.
void DisableReschedulingForBlockingRegion();

}  // namespace internal

class CommonFiberDomain : public base::scheduling::Domain {
 public:
  using Schedulable = base::scheduling::Schedulable;
  static constexpr uint32_t kSchedulableManagedFlagBound = Schedulable::kSchedulableManagedFlagBound;

  CommonFiberDomain(std::string_view name, int concurrency);
  ~CommonFiberDomain() override;

  Schedulable* CreateExecutableSchedulable(base::scheduling::Scheduler* scheduler,
                                           void (*entry)(void*), void* arg) override;
  bool DonateHostingThread(Schedulable* current, Schedulable* target,
                           base::scheduling::DomainFunctor* functor) override;

  // The thread to resume for `s`, now bound to it; null when `s` went to the calling thread (an
  // eligible domain thread) or to a new thread.
  CommonFiberDomainThread* PickThreadForSchedulable(Schedulable* s);

  // Tells the pool's idle threads to exit and waits until every domain thread has ended.
  void WaitForThreads();

  bool IsBoundToThread(const Schedulable* s) const {
    return (s->flags.load(std::memory_order_acquire) & kSchedulableManagedFlagBound) != 0;
  }
  // The domain thread hosting a bound schedulable.
  static CommonFiberDomainThread* HostOf(const Schedulable* s) {
    return static_cast<CommonFiberDomainThread*>(s->hosting_thread);
  }

  CommonFiberThreadPool* thread_pool() { return &thread_pool_; }
  int32_t default_stack_size() const { return default_stack_size_; }
  int32_t live_threads() const { return live_threads_.load(std::memory_order_acquire); }

  // Starts a new domain thread that runs `s`.
  virtual void StartNewThread(Schedulable* s) = 0;
  virtual bool RawBlock(CommonFiberDomainThread* t, KernelTimeout timeout) = 0;
  virtual void RawResume(CommonFiberDomainThread* t) = 0;
  virtual bool RawSwap(CommonFiberDomainThread* from, CommonFiberDomainThread* to,
                       KernelTimeout timeout) = 0;

 private:
  friend class CommonFiberDomainThread;

  CommonFiberThreadPool thread_pool_;
  std::atomic<int32_t> live_threads_{1};
  int32_t default_stack_size_;
};

class CommonFiberDomainThread : public CommonFiberThread {
 public:
  using Schedulable = base::scheduling::Schedulable;

  // A thread (not started) that is to run `s` first (null: nothing yet), with a stack of the class
  // `s` needs.
  CommonFiberDomainThread(CommonFiberDomain* domain, std::string_view name, Schedulable* s);
  ~CommonFiberDomainThread() override;

  // Wakes the thread without work: it leaves its loop.
  void Exit() override;

  // Hands `s` to the thread as its next schedulable; `s` must not be bound and the thread must
  // have no next schedulable.
  void Bind(Schedulable* s);

  // The calling thread's slot naming the domain thread that may take a new schedulable directly
  // (set by the work loop while it has nothing to run).
  static CommonFiberDomainThread** EligibleLocalPtr();

  CommonFiberDomain* domain() const { return domain_; }
  bool reclaim_stack() const { return reclaim_stack_; }
  Schedulable* next_schedulable() const { return next_schedulable_; }

 protected:
  void Run() override;
  virtual void WorkLoop() = 0;

  // The domain-thread work loop over the domain's raw primitives: runs the next schedulable, hands
  // its slot on, and parks in the pool when nothing is left to run. Returns when the thread is to
  // end.
  void RunWorkLoop();

 private:
  CommonFiberDomain* domain_;
  bool reclaim_stack_;
  Schedulable* next_schedulable_;
};

}  // namespace thread

#endif  // THREAD_FIBER_FIBER_DOMAIN_SUPPORT_H_
