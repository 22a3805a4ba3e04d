// A scheduler and a domain for tests of the scheduling framework and of code that runs on bound
// threads. Linked only into test binaries (thread_scheduling_testing).
//
// TestScheduler: a FIFO root scheduler over the domain's slots; a running schedulable that stays
// runnable keeps its slot while nothing else is queued. It counts its calls.
//
// TestDomain: `concurrency` root slots. A test thread binds itself to a new executable with
// BindCurrentThread, taking an idle slot as if the domain had started it there. BlockCurrent parks
// the thread on a plain condition variable (never the core library's waits) until the framework
// resumes its schedulable or the deadline passes; a resume of a schedulable that no thread hosts
// is only counted. Every operation is counted, so tests can see which path the framework took.
// Thread-safe.
#ifndef THREAD_SCHEDULING_TESTING_TEST_DOMAIN_H_
#define THREAD_SCHEDULING_TESTING_TEST_DOMAIN_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "thread/scheduling/domain.h"
#include "thread/scheduling/downcalls.h"
#include "thread/scheduling/scheduler.h"

namespace base {
namespace scheduling {
namespace testing {

class TestScheduler : public Scheduler {
 public:
  explicit TestScheduler(Domain* domain) : Scheduler(domain) {}

  Slot Wake(Schedulable* s) override;
  Schedulable* ScheduleManaged(Slot slot, Schedulable* prev, bool prev_runnable) override;
  bool StopRunning(Slot slot, Schedulable* prev, bool prev_runnable) override;

  // Hands the scheduler one of its slots, idle at first.
  void AddIdleSlot(Schedulable* slot);
  // Takes an idle slot for a thread that starts running in it; null when none is idle.
  Schedulable* TakeIdleSlot();

  // Runs inside every ScheduleManaged (that is, inside a downcall), before it decides.
  void set_on_schedule(std::function<void()> fn) { on_schedule_ = std::move(fn); }

  int wake_calls() const { return wake_calls_.load(); }
  int schedule_calls() const { return schedule_calls_.load(); }

 private:
  std::mutex mu_;
  std::deque<Schedulable*> queue_;
  std::vector<Schedulable*> idle_slots_;
  std::function<void()> on_schedule_;
  std::atomic<int> wake_calls_{0};
  std::atomic<int> schedule_calls_{0};
};

class TestDomain : public Domain {
 public:
  explicit TestDomain(int concurrency = 1);
  ~TestDomain() override;

  Schedulable* CreateExecutableSchedulable(Scheduler* scheduler, void (*entry)(void*),
                                           void* arg) override;
  void ResumeAdditionalSchedulable(Schedulable* s) override;
  bool BlockCurrent(Schedulable* s, KernelTimeout t) override;
  bool SwapCurrent(Schedulable* prev, Schedulable* next, KernelTimeout t) override;
  void DomainStartPotentiallyBlockingRegion(Schedulable* s) override;
  void DomainFinishPotentiallyBlockingRegion(Schedulable* s) override;
  bool DonateHostingThread(Schedulable* from, Schedulable* to, DomainFunctor* fn) override;

  // Binds the calling thread to a new running executable in an idle slot; returns it.
  Schedulable* BindCurrentThread();
  // Unbinds the calling thread, gives its slot back and deletes its schedulable.
  void UnbindCurrentThread();

  TestScheduler* scheduler() const { return scheduler_; }

  int block_calls() const { return block_calls_.load(); }
  int swap_calls() const { return swap_calls_.load(); }
  int resume_calls() const { return resume_calls_.load(); }
  int region_starts() const { return region_starts_.load(); }
  int region_finishes() const { return region_finishes_.load(); }

 private:
  struct Host {
    std::mutex mu;
    std::condition_variable cv;
    bool resumed = false;
  };

  Host* HostOf(Schedulable* s);
  // Waits for the host's resume until the deadline; whether it came.
  bool WaitForResume(Host* host, KernelTimeout t);

  TestScheduler* scheduler_;
  std::vector<Schedulable*> slots_;
  std::mutex hosts_mu_;
  std::unordered_map<Schedulable*, Host*> hosts_;
  std::atomic<int> block_calls_{0};
  std::atomic<int> swap_calls_{0};
  std::atomic<int> resume_calls_{0};
  std::atomic<int> region_starts_{0};
  std::atomic<int> region_finishes_{0};
};

}  // namespace testing
}  // namespace scheduling
}  // namespace base

#endif  // THREAD_SCHEDULING_TESTING_TEST_DOMAIN_H_
