// The fibre thread pool: a cache of idle threads by stack-size class, so that work asking for a
// large stack never lands on a small-stack thread, and a reaper that releases threads idle past
// their deadline, a few at a time.
//
// Stack-size class c stands for 2^(c+12) bytes, from 0 (4 KiB) to 18 (1 GiB).
//
// CommonFiberThreadPool: every thread it knows is on exactly one list of its class: active
// (running) or idle (parked, most recently idle first, with a deadline). `lock_` (a combining lock)
// guards the lists, their counts, the totals and `shutting_down_`. The reaper thread exists while
// `periodic_release_thread_running_` is true; it is started when at least
// `switchto_domain_min_idle_threads` threads are idle, releases at most one thread in a thousand of
// a class per pass (at least one while a class has more than the minimum), and ends after two passes
// that released nothing. A pool being shut down accepts no idle threads. Threads enter the pool
// through AddNewActiveThread (their creator calls it before they start) and leave it through
// RemoveActiveThread when they end; the destructor waits until every thread has left.
//
// CommonFiberNoncooperativeThread: a plain worker fed through an unbuffered channel of work and one
// of exit requests; after each job it parks in its pool as idle.
//
// Thread-safe. Fatal checks go through the raw logger.
#ifndef THREAD_FIBER_INTERNAL_FIBER_THREAD_POOL_H_
#define THREAD_FIBER_INTERNAL_FIBER_THREAD_POOL_H_

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/commandlineflags.h"
#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"
#include "core/time/time.h"
#include "thread/combiner_lock.h"
#include "thread/fiber/channel.h"
#include "thread/thread.h"

VORNEL_DECLARE_int32(switchto_domain_min_idle_threads);
VORNEL_DECLARE_int64(switchto_domain_idle_thread_timeout_ms);
VORNEL_DECLARE_int64(switchto_domain_idle_thread_death_interval_ms);
VORNEL_DECLARE_int64(fiber_thread_reaper_cooldown_ms);

namespace thread {

namespace internal {

inline constexpr int kNumStackSizeClasses = 19;
inline constexpr uint64_t kMinFiberStackSize = uint64_t{1} << 12;
inline constexpr uint64_t kMaxFiberStackSize = uint64_t{1} << 30;

// ceil(log2 n) - 12; n = 1 gives -12.
int StackSizeToStackSizeClass(uint64_t n);
// 2^(c+12).
uint64_t StackSizeClassToStackSize(int c);
// The class of `requested`, else of `default_size` when the request is 0, else of the thread
// library's default stack; clamped to 4 KiB .. 1 GiB.
int InternalRequestedStackSizeToStackSizeClass(uint64_t requested, uint64_t default_size);

// Waits until `done()` holds: spins a little, then yields and sleeps 1 ms between looks, so that
// the threads it waits for get a processor even on a machine with few CPUs.
template <typename Done>
void WaitUntilPolitely(Done done) {
  constexpr int kSpins = 100;
  for (int i = 0; i < kSpins; ++i) {
    if (done()) return;
  }
  const timespec one_ms = {0, 1000000};
  while (!done()) {
    sched_yield();
    nanosleep(&one_ms, nullptr);
  }
}

}  // namespace internal

class CommonFiberThreadPool;
struct FiberThreadList;

class CommonFiberThread : public Thread {
 public:
  CommonFiberThread(const thread::Options& options, std::string_view name) : Thread(options, name) {}

  // Asks the thread to end.
  virtual void Exit() = 0;

  // The stack-size class the thread belongs to.
  int StackSizeClass() const;

  core::Time idle_deadline() const { return idle_deadline_; }

 private:
  friend class CommonFiberThreadPool;
  friend struct FiberThreadList;

  // Links of the pool list the thread is on; `list_` is null when it is on none.
  FiberThreadList* list_ = nullptr;
  CommonFiberThread* prev_ = nullptr;
  CommonFiberThread* next_ = nullptr;
  core::Time idle_deadline_;
};

struct FiberThreadList {
  CommonFiberThread* front = nullptr;
  CommonFiberThread* back = nullptr;

  void PushFront(CommonFiberThread* t);
  void PushBack(CommonFiberThread* t);
  void Remove(CommonFiberThread* t);
};

class CommonFiberThreadPool {
 public:
  explicit CommonFiberThreadPool(std::string_view name);
  CommonFiberThreadPool(const CommonFiberThreadPool&) = delete;
  CommonFiberThreadPool& operator=(const CommonFiberThreadPool&) = delete;
  ~CommonFiberThreadPool();

  // The most recently idle thread of the class, now active; null when none is idle.
  CommonFiberThread* TryGetIdleThread(int stack_size_class);
  // Parks an active thread as idle with a deadline; false when the pool is shutting down.
  bool TryAddIdleThread(CommonFiberThread* t);
  void AddNewActiveThread(CommonFiberThread* t);
  void RemoveActiveThread(CommonFiberThread* t);
  // Refuses idle threads from now on and tells every idle thread to exit. Active threads are not
  // waited for.
  void WaitForThreads();
  // Starts the reaper when enough threads are idle and none runs.
  void MaybeSpawnPeriodicReleaseThread();

  const std::string& name() const { return name_; }
  int32_t NumIdleForTesting(int stack_size_class);
  int32_t NumActiveForTesting(int stack_size_class);
  bool ReaperRunningForTesting() const {
    return periodic_release_thread_running_.load(std::memory_order_acquire);
  }

 private:
  struct ThreadLists {
    int32_t num_idle = 0;
    int32_t num_active = 0;
    FiberThreadList idle;    // most recently idle at the front
    FiberThreadList active;
  };

  // Under lock_.
  void MakeActive(CommonFiberThread* t);
  void MakeIdle(CommonFiberThread* t);
  // One reaper pass under lock_; whether it released a thread.
  bool ReleasePass();
  void Reaper();
  // Waits up to `d` on cv_, or until the reaper is told to stop; whether it was.
  bool ReaperSleep(core::Duration d);

  std::atomic<bool> periodic_release_thread_running_{false};
  ThreadLists thread_lists_[internal::kNumStackSizeClasses];
  internal::CombinerLock lock_;
  int32_t num_active_total_ = 0;
  std::atomic<int32_t> num_idle_total_{0};  // written under lock_, read anywhere
  bool shutting_down_ = false;
  std::string name_;
  // Threads between AddNewActiveThread and the end of their RemoveActiveThread.
  std::atomic<int32_t> registered_{0};
  core::Mutex mu_;
  core::CondVar cv_;
  bool stop_reaper_ = false;
};

class CommonFiberNoncooperativeThread : public CommonFiberThread {
 public:
  // The thread belongs to `pool`; its creator enters it with AddNewActiveThread before Start.
  // The options must not be joinable: the thread deletes itself when it ends.
  CommonFiberNoncooperativeThread(const thread::Options& options, std::string_view name,
                                  CommonFiberThreadPool* pool);
  ~CommonFiberNoncooperativeThread() override;

  // Hands `work` (copied) to the thread; returns once the thread has received it.
  void PostWork(const std::function<void()>& work);
  void Exit() override;

 protected:
  void Run() override;

 private:
  CommonFiberThreadPool* pool_;
  internal::ChannelState<std::function<void()>> work_;
  internal::ChannelState<bool> exit_;
};

}  // namespace thread

#endif  // THREAD_FIBER_INTERNAL_FIBER_THREAD_POOL_H_
