#include "thread/managed_queue.h"
#include "thread/live_thread_test_util.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"
#include "core/synchronization/notification.h"
#include "core/time/clock.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/context.h"
#include "thread/internal/thread_manager_internal.h"
#include "thread/thread.h"
#include "thread/testing/timed_call_testing.h"
#include "thread/thread_manager.h"

namespace {

using thread::testing_util::CountLive;

// Counts finished closures; Wait returns once `n` have finished.
class Finished {
 public:
  void Done() {
    core::MutexLock l(&mu_);
    ++n_;
    cv_.SignalAll();
  }
  void Wait(int n) {
    core::MutexLock l(&mu_);
    while (n_ < n) cv_.Wait(&mu_);
  }

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  int n_ = 0;
};

int OneCpu() { return 1; }

thread::ThreadManager* OnePoolManager(const char* name) {
  static auto* kept = new std::vector<thread::ThreadManager*>;
  thread::ManagerOptions options;
  options.num_pools = 1;
  options.policy = thread::DefaultThreadManagerPolicy(&OneCpu);
  kept->push_back(new thread::ThreadManager(name, options));
  return kept->back();
}

// Waits until the manager has no live queue Rep.
void WaitForNoQueues(thread::ThreadManager* tm) {
  thread::ThreadManager::Rep* rep = tm->rep();
  core::MutexLock l(&rep->mu);
  while (rep->refcount != 0) rep->cv.Wait(&rep->mu);
}

constexpr char kFirstQueueCase[] =
    "The first queue starts one overseer; workers carry their pool's name (fresh process)";

TEST_CASE(kFirstQueueCase) {
  // In a process of its own: the overseer is process-wide, and other tests start it.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kFirstQueueCase);
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  EXPECT_EQ(CountLive("thread_manager_overseer/"), 0);
  thread::ThreadManager* tm = thread::DefaultManager();
  Thread* const overseer = thread::Globals().overseer;
  REQUIRE(overseer != nullptr);
  // The overseer enters the live-thread registry once it runs.
  while (CountLive("thread_manager_overseer/") == 0) usleep(1000);
  std::unique_ptr<thread::ManagedQueue> q(tm->NewQueue("names", thread::ManagedQueueOptions()));
  std::unique_ptr<thread::ManagedQueue> other(
      OnePoolManager("other")->NewQueue("q", thread::ManagedQueueOptions()));

  core::Mutex mu;
  std::string name;
  thread::Executor* current = nullptr;
  core::Notification done;
  q->Schedule([&] {
    core::MutexLock l(&mu);
    name = LiveThread_Name(LiveThread_Current());
    current = *thread::Executor::CurrentExecutorPointerInternal();
    done.Notify();
  });
  done.WaitForNotification();
  EXPECT(thread::Globals().overseer == overseer);
  EXPECT_EQ(CountLive("thread_manager_overseer/"), 1);
  core::MutexLock l(&mu);
  CAPTURE(name);
  const std::string prefix = "default_ThreadManager-";
  REQUIRE(name.rfind(prefix, 0) == 0);
  const int pool = name[prefix.size()] - '0';
  EXPECT((pool >= 0 && pool < tm->rep()->num_pools));
  EXPECT_EQ(name[prefix.size() + 1], '/');
  EXPECT(current == &q->rep()->self);
}

TEST_CASE("Closures blocked on a closure queued behind them all finish") {
  // One pool, and a floor of two workers: the rest come from the deadlock rule.
  thread::ThreadManager* tm = OnePoolManager("deadlock");
  std::unique_ptr<thread::ManagedQueue> q(tm->NewQueue("q", thread::ManagedQueueOptions()));
  constexpr int kBlocked = 5;
  core::Notification release;
  Finished finished;
  for (int i = 0; i < kBlocked; ++i) {
    q->Schedule([&] {
      release.WaitForNotification();
      finished.Done();
    });
  }
  q->Schedule([&] {
    release.Notify();
    finished.Done();
  });
  finished.Wait(kBlocked + 1);
  core::MutexLock l(&tm->rep()->pools[0].mu);
  EXPECT(tm->rep()->pools[0].num_created >= kBlocked + 1);
}

// Each closure reports the request id it runs under and then changes the context it runs in; the
// change must not reach the next closure on the same worker.
TEST_CASE("A closure runs under its adder's request context, or the empty one if it has none") {
  thread::ThreadManager* tm = OnePoolManager("context");
  struct Case {
    const char* name;
    int64_t max_running;  // a limited queue holds closures back and sends them on later
    uint64_t adder_rpc_id;  // 0: the adding thread never has a context
  };
  const Case cases[] = {
      {"unlimited queue, adder without a context", INT_MAX, 0},
      {"unlimited queue, adder with a context", INT_MAX, 42},
      {"limited queue, adder without a context", 1, 0},
      {"limited queue, adder with a context", 1, 43},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    thread::ManagedQueueOptions options;
    options.max_running = static_cast<int32_t>(c.max_running);
    std::unique_ptr<thread::ManagedQueue> q(tm->NewQueue("q", options));
    for (int round = 0; round < 20; ++round) {
      uint64_t seen = 99;
      core::Notification done;
      // A new thread each time: one that never had a context, unless the case gives it one.
      std::thread adder([&] {
        if (c.adder_rpc_id != 0) base::CurrentContext()->SetRpcId(c.adder_rpc_id);
        q->Schedule([&] {
          seen = base::CurrentContext()->rpc_id;
          base::CurrentContext()->SetRpcId(7);
          done.Notify();
        });
      });
      adder.join();
      done.WaitForNotification();
      EXPECT_EQ(seen, c.adder_rpc_id);
    }
  }
}

TEST_CASE("A limited queue runs in order, refuses when full, and a default queue always accepts") {
  thread::ThreadManager* tm = OnePoolManager("limited");
  thread::ManagedQueueOptions options;
  options.max_running = 1;
  options.max_queued = 10;
  std::unique_ptr<thread::ManagedQueue> q(tm->NewQueue("q", options));
  core::Notification release;
  core::Mutex mu;
  std::vector<int> order;
  Finished finished;
  auto record = [&](int i) {
    return [&, i] {
      if (i == 0) release.WaitForNotification();
      {
        core::MutexLock l(&mu);
        order.push_back(i);
      }
      finished.Done();
    };
  };
  for (int i = 0; i < 11; ++i) {
    CAPTURE(i);
    EXPECT(q->TrySchedule(record(i)));
  }
  bool ran = false;
  EXPECT(!q->TrySchedule([&] { ran = true; }));
  EXPECT(!q->ScheduleIfReadyToRun([&] { ran = true; }));
  // Ten held back, and the first one unless a worker has taken it.
  const size_t pending = q->num_pending_closures();
  EXPECT((pending == 10u || pending == 11u));
  release.Notify();
  finished.Wait(11);
  core::MutexLock l(&mu);
  std::vector<int> want;
  for (int i = 0; i < 11; ++i) want.push_back(i);
  EXPECT(order == want);
  EXPECT(!ran);

  std::unique_ptr<thread::ManagedQueue> open(tm->NewQueue("open", thread::ManagedQueueOptions()));
  Finished open_finished;
  for (int i = 0; i < 20; ++i) EXPECT(open->ScheduleIfReadyToRun([&] { open_finished.Done(); }));
  open_finished.Wait(20);
}

TEST_CASE("Dropping a handle runs its queued, running and delayed closures, then frees the Rep") {
  struct Case {
    const char* name;
    int32_t max_running;
  };
  const Case cases[] = {{"unlimited", INT_MAX}, {"one at a time", 1}};
  for (const Case& c : cases) {
    CAPTURE(c.name);
    thread::ThreadManager* tm = OnePoolManager("drop");
    thread::ManagedQueueOptions options;
    options.max_running = c.max_running;
    thread::ManagedQueue* q = tm->NewQueue("q", options);
    core::Notification started, release;
    Finished finished;
    q->Schedule([&] {
      started.Notify();
      release.WaitForNotification();
      finished.Done();
    });
    started.WaitForNotification();
    for (int i = 0; i < 3; ++i) q->Schedule([&] { finished.Done(); });
    q->ScheduleAt(core::Now() + core::Milliseconds(20), [&] { finished.Done(); });
    delete q;
    {
      core::MutexLock l(&tm->rep()->mu);
      EXPECT_EQ(tm->rep()->refcount, 1);  // the Rep outlives its handle
    }
    release.Notify();
    finished.Wait(5);
    WaitForNoQueues(tm);
  }
}

TEST_CASE("ScheduleAt the infinite future holds the closure back for good") {
  // The closure never runs: its queue's Rep and the manager stay for the life of the process.
  thread::ManagedQueue* q =
      OnePoolManager("infinite")->NewQueue("q", thread::ManagedQueueOptions());
  static std::atomic<int> runs{0};
  q->ScheduleAt(core::InfiniteFuture(), [] { ++runs; });
  thread::timed_call_testing::RunTimerLoopOnce();
  thread::timed_call_testing::RunTimerLoopOnce();
  {
    core::MutexLock l(&q->rep()->mu);
    EXPECT_EQ(q->rep()->delayed, 1);
  }
  EXPECT_EQ(q->num_pending_closures(), 0u);
  EXPECT_EQ(runs.load(), 0);
  delete q;
}

// Not under ThreadSanitizer: its runtime can leave a child forked from a process with busy threads
// (the overseer, its watchdog, the workers) blocked before it writes anything.
#if !defined(__SANITIZE_THREAD__)
TEST_CASE("Scheduling an empty callable is fatal in a child") {
  std::unique_ptr<thread::ManagedQueue> q(
      thread::DefaultManager()->NewQueue("empty", thread::ManagedQueueOptions()));
  const testing::ChildResult r = testing::RunInChild([&] { q->Schedule(nullptr); });
  EXPECT(r.Aborted());
  EXPECT(r.output.find("cb != nullptr") != std::string::npos);
}
#endif  // !defined(__SANITIZE_THREAD__)

}  // namespace
