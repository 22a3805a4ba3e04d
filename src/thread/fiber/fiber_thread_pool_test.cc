// The fibre thread pool and the common domain machinery: stack-size classes, the reaper's pace
// and lifetime, shutting down, non-cooperative workers, and picking a thread for a schedulable.
#include "thread/fiber/internal/fiber_thread_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/time/clock.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/fiber/fiber_domain_support.h"
#include "thread/scheduling/testing/test_domain.h"

namespace {

using base::scheduling::Schedulable;
using thread::CommonFiberDomain;
using thread::CommonFiberDomainThread;
using thread::CommonFiberThread;
using thread::CommonFiberThreadPool;
using thread::internal::StackSizeClassToStackSize;

// Sets the pool's flags for the test's life.
class PoolFlags {
 public:
  // The initialiser list reads the old flag values before the body calls Set, so the destructor
  // can put them back. The int32_t minimum widens to int64_t so that one array holds all four, and
  // is cast back on restoring.
  PoolFlags(int32_t min_idle, int64_t timeout_ms, int64_t interval_ms, int64_t cooldown_ms)
      : saved_{FLAGS_switchto_domain_min_idle_threads, FLAGS_switchto_domain_idle_thread_timeout_ms,
               FLAGS_switchto_domain_idle_thread_death_interval_ms,
               FLAGS_fiber_thread_reaper_cooldown_ms} {
    Set(min_idle, timeout_ms, interval_ms, cooldown_ms);
  }
  ~PoolFlags() { Set(static_cast<int32_t>(saved_[0]), saved_[1], saved_[2], saved_[3]); }

 private:
  static void Set(int32_t min_idle, int64_t timeout_ms, int64_t interval_ms, int64_t cooldown_ms) {
    // Atomic stores: a pool started by an earlier test may be reading them.
    __atomic_store_n(&FLAGS_switchto_domain_min_idle_threads, min_idle, __ATOMIC_RELAXED);
    __atomic_store_n(&FLAGS_switchto_domain_idle_thread_timeout_ms, timeout_ms, __ATOMIC_RELAXED);
    __atomic_store_n(&FLAGS_switchto_domain_idle_thread_death_interval_ms, interval_ms,
                     __ATOMIC_RELAXED);
    __atomic_store_n(&FLAGS_fiber_thread_reaper_cooldown_ms, cooldown_ms, __ATOMIC_RELAXED);
  }
  // Held in the order of Set's parameters, since only the index ties a value to its flag.
  int64_t saved_[4];
};

// A pool member that is never started: Exit records when it was asked to end.
class RecordingThread : public CommonFiberThread {
 public:
  // The class is turned into its stack size, so a pool files the thread under stack_class and the
  // per-class counts can be read with that same number.
  explicit RecordingThread(int stack_class)
      : CommonFiberThread(thread::Options().set_stack_size(StackSizeClassToStackSize(stack_class)),
                          "recording") {}
  // The time is written before the atomic flag, so a test that has seen `exited` true can read the
  // plain exit_time without a data race.
  void Exit() override {
    exit_time = std::chrono::steady_clock::now();
    exited = true;
  }
  std::atomic<bool> exited{false};
  std::chrono::steady_clock::time_point exit_time;

 protected:
  void Run() override {}
};

// Polls about once a millisecond for up to 20 seconds. The condition is tested before the clock,
// so one that already holds returns without sleeping, and false is returned only after a failed
// test.
template <typename Done>
bool Eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_CASE("Stack sizes map to classes of powers of two from 4 KiB to 1 GiB") {
  // A size is rounded up to a power of two and its class is the exponent less 12: 1998848 rounds
  // up to 2^21, class 9, and 4097 rounds up to 2^13, class 1.
  struct Case {
    uint64_t requested;
    uint64_t default_size;
    int want;
  };
  const Case cases[] = {
      {3 << 20, 0, 10},        // 3 MB rounds up to 4 MiB
      {0, 0, 9},               // the thread library's 1998848 bytes
      {0, 65536, 4},           // the default when nothing is requested
      {4096, 1 << 20, 0},      // a request wins over the default
      {4097, 0, 1},
      {1, 0, 0},               // clamped up to 4 KiB
      {uint64_t{1} << 31, 0, 18},  // clamped down to 1 GiB
  };
  for (const Case& c : cases) {
    CAPTURE(c.requested);
    CAPTURE(c.default_size);
    EXPECT_EQ(thread::internal::InternalRequestedStackSizeToStackSizeClass(c.requested,
                                                                          c.default_size),
              c.want);
  }
  // This helper does not clamp: one byte is 2^0, and 0 - 12 gives -12, whereas the request
  // function above turns the same size into class 0.
  EXPECT_EQ(thread::internal::StackSizeToStackSizeClass(1), -12);
  // An exact class size maps back to its own class and one byte more spills into the next. For the
  // last class that result is kNumStackSizeClasses, one past the end, so an unclamped result must
  // not be used as an index.
  for (int c = 0; c < thread::internal::kNumStackSizeClasses; ++c) {
    EXPECT_EQ(thread::internal::StackSizeToStackSizeClass(StackSizeClassToStackSize(c)), c);
    EXPECT_EQ(thread::internal::StackSizeToStackSizeClass(StackSizeClassToStackSize(c) + 1), c + 1);
  }
}

TEST_CASE("The reaper releases aged-out idle threads one per pass down to the minimum") {
  constexpr int kClass = 5;
  constexpr int64_t kIntervalMs = 5;
  // With a time-out of 0 a thread has aged out as soon as it is idle, so only the minimum and the
  // interval hold the reaper back: 60 idle threads less 50 leaves 10 to release.
  PoolFlags flags(/*min_idle=*/50, /*timeout_ms=*/0, kIntervalMs, /*cooldown_ms=*/10);
  // Declared outside the pool's scope because the pool is given raw pointers; the threads must
  // outlive it.
  std::vector<std::unique_ptr<RecordingThread>> threads;
  {
    CommonFiberThreadPool pool("reaper_test");
    for (int i = 0; i < 60; ++i) {
      threads.push_back(std::make_unique<RecordingThread>(kClass));
      pool.AddNewActiveThread(threads.back().get());
      EXPECT(pool.TryAddIdleThread(threads.back().get()));
      // No reaper while fewer than 50 threads are idle.
      if (i < 49) EXPECT_FALSE(pool.ReaperRunningForTesting());
    }
    // Two empty passes end the reaper once 50 remain.
    REQUIRE(Eventually([&] { return !pool.ReaperRunningForTesting(); }));
    // Exit on a RecordingThread only records, so the ten released threads stay counted as active
    // until the test removes them.
    EXPECT_EQ(pool.NumIdleForTesting(kClass), 50);
    EXPECT_EQ(pool.NumActiveForTesting(kClass), 10);
    // The ten idle longest went, a pass apart. The reaper times its sleep on the process's
    // interpolated clock, which may run a little apart from steady_clock over a few milliseconds:
    // a pass apart is at least four fifths of the interval here, where releases in one pass would
    // be microseconds apart.
    for (int i = 0; i < 60; ++i) EXPECT_EQ(threads[i]->exited.load(), i < 10);
    for (int i = 1; i < 10; ++i) {
      // The bound is 5 * 800 = 4000 microseconds, four fifths of the 5 ms interval.
      EXPECT_GE(threads[i]->exit_time - threads[i - 1]->exit_time,
                std::chrono::microseconds(kIntervalMs * 800));
    }

    // A thread that becomes idle while 50 are idle starts a new reaper, which releases nothing.
    CommonFiberThread* t = pool.TryGetIdleThread(kClass);
    // Taking one thread leaves 49 idle, and returning it makes 50 again, the count at which a
    // reaper starts. As 50 is also the minimum, the new reaper finds nothing to release and the
    // count stays the same.
    REQUIRE(t != nullptr);
    EXPECT(t == threads[59].get());  // the most recently idle
    EXPECT(pool.TryAddIdleThread(t));
    EXPECT(pool.ReaperRunningForTesting());
    REQUIRE(Eventually([&] { return !pool.ReaperRunningForTesting(); }));
    EXPECT_EQ(pool.NumIdleForTesting(kClass), 50);

    // Shutting down: idle threads are told to exit and none may become idle again.
    pool.WaitForThreads();
    for (auto& r : threads) EXPECT(r->exited.load());
    EXPECT_EQ(pool.NumIdleForTesting(kClass), 0);
    EXPECT_FALSE(pool.TryAddIdleThread(threads[0].get()));
    // All 60 threads count as active by now and none removes itself, so the pool's destructor at
    // the end of this scope would wait for them without end if they were not taken out here.
    for (auto& r : threads) pool.RemoveActiveThread(r.get());
  }
}

TEST_CASE("A pool is destroyed only after its active threads have left it") {
  RecordingThread member(3);
  // On the heap so that another thread can run the destructor while this one still holds the
  // member.
  auto* pool = new CommonFiberThreadPool("drain_test");
  pool->AddNewActiveThread(&member);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    delete pool;
    destroyed = true;
  });
  // The pause gives the destroyer time to reach the delete. If it is slower than that, `destroyed`
  // is false as well, so a late thread cannot make the check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(destroyed.load());
  // Must come before the join: the destroyer is waiting for this very removal.
  pool->RemoveActiveThread(&member);
  destroyer.join();
  EXPECT(destroyed.load());
}

TEST_CASE("A non-cooperative thread runs posted work, parks idle, and ends with its pool") {
  auto* pool = new CommonFiberThreadPool("noncoop_test");
  // No request and no default gives class 9. The worker's stack size is derived from the class, so
  // the counts below are read under the class the worker is filed in.
  const int stack_class = thread::internal::InternalRequestedStackSizeToStackSizeClass(0, 0);
  auto* worker = new thread::CommonFiberNoncooperativeThread(
      thread::Options().set_stack_size(StackSizeClassToStackSize(stack_class)), "noncoop", pool);
  // Registered as active before it starts, so that the pool already counts the worker when it
  // first tries to become idle.
  pool->AddNewActiveThread(worker);
  worker->Start();

  std::atomic<int> runs{0};
  worker->PostWork([&] { runs.fetch_add(1); });
  // The worker parks only after its work has returned, so an idle count of 1 also means that the
  // increment has happened and `runs` can be checked without another wait.
  REQUIRE(Eventually([&] { return pool->NumIdleForTesting(stack_class) == 1; }));
  EXPECT_EQ(runs.load(), 1);
  // Taking the worker out of the idle list makes it active again, which is what keeps the coming
  // shutdown from finding it idle.
  CommonFiberThread* again = pool->TryGetIdleThread(stack_class);
  REQUIRE(again == worker);

  // Work still running when the pool shuts down: the thread is refused and deletes itself.
  std::atomic<bool> release{false};
  worker->PostWork([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    runs.fetch_add(1);
  });
  // Returns although the posted work is still spinning on `release`, so it does not wait for
  // active threads, unlike the destructor. If it did, the store on the next line would never be
  // reached.
  pool->WaitForThreads();
  release = true;
  // The worker leaves the active count as it ends and then frees itself, so `worker` must not be
  // used from here on.
  REQUIRE(Eventually([&] { return pool->NumActiveForTesting(stack_class) == 0; }));
  EXPECT_EQ(runs.load(), 2);
  delete pool;
}

// A domain whose threads never start: it records the threads it would start.
class RecordingDomain : public CommonFiberDomain {
 public:
  RecordingDomain() : CommonFiberDomain("recording", 1) {}
  void ResumeAdditionalSchedulable(Schedulable*) override {}
  bool BlockCurrent(Schedulable*, KernelTimeout) override { return false; }
  bool SwapCurrent(Schedulable*, Schedulable*, KernelTimeout) override { return false; }
  // Keeps the schedulable instead of making a thread, so the size of `started` tells whether a
  // pick fell through to a new thread.
  void StartNewThread(Schedulable* s) override { started.push_back(s); }
  bool RawBlock(CommonFiberDomainThread*, KernelTimeout) override { return false; }
  void RawResume(CommonFiberDomainThread*) override {}
  bool RawSwap(CommonFiberDomainThread*, CommonFiberDomainThread*, KernelTimeout) override {
    return false;
  }
  std::vector<Schedulable*> started;
};

class ParkedThread : public CommonFiberDomainThread {
 public:
  ParkedThread(CommonFiberDomain* domain, uint64_t stack_size)
      : CommonFiberDomainThread(domain, "parked", nullptr) {
    // The size is set first so that the thread already has its stack class when the pool takes it
    // in.
    SetStackSize(stack_size);
    domain->thread_pool()->AddNewActiveThread(this);
  }

 protected:
  // Has nothing to do because no test here calls Start on a ParkedThread; it serves only as an
  // object to bind schedulables to.
  void WorkLoop() override {}
};

void Nothing(void*) {}

TEST_CASE("Picking a thread: the eligible current thread only when its stack class fits") {
  struct Case {
    const char* name;
    int eligible_class;  // -1: no eligible thread
    bool idle_thread;    // an idle thread of the schedulable's class waits in the pool
    const char* want;    // "eligible", "idle" or "new"
  };
  const Case cases[] = {
      {"same class", 9, false, "eligible"},
      {"other class, nothing idle", 8, false, "new"},
      {"other class, one idle", 8, true, "idle"},
      {"none eligible", -1, true, "idle"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    RecordingDomain domain;
    auto* scheduler = new base::scheduling::testing::TestScheduler(&domain);
    Schedulable* s = domain.CreateExecutableSchedulable(scheduler, &Nothing, nullptr);
    // The schedulable is made without a stack size of its own, so the domain's default decides its
    // class. This is why 9 means a fit in the table and 8 does not.
    EXPECT_EQ(thread::internal::StackSizeClassForSchedulable(s, domain.default_stack_size()), 9);
    std::unique_ptr<ParkedThread> eligible, idle;
    if (c.eligible_class >= 0) {
      eligible = std::make_unique<ParkedThread>(&domain, StackSizeClassToStackSize(c.eligible_class));
      *CommonFiberDomainThread::EligibleLocalPtr() = eligible.get();
    }
    if (c.idle_thread) {
      idle = std::make_unique<ParkedThread>(&domain, StackSizeClassToStackSize(9));
      EXPECT(domain.thread_pool()->TryAddIdleThread(idle.get()));
    }
    // For "other class, one idle" the eligible thread has class 8 and the schedulable class 9, so
    // the picker passes it over and binds the pool's class 9 thread.
    CommonFiberDomainThread* picked = domain.PickThreadForSchedulable(s);
    const std::string want = c.want;
    if (want == "eligible") {
      // Null here means that no other thread needs waking: the eligible thread holds `s` as its
      // next schedulable, and the eligible pointer has been cleared.
      EXPECT(picked == nullptr);
      EXPECT(eligible->next_schedulable() == s);
      EXPECT(*CommonFiberDomainThread::EligibleLocalPtr() == nullptr);
    } else {
      // A thread that was passed over must be left as it was, with nothing bound and still
      // published as eligible.
      if (eligible) EXPECT(eligible->next_schedulable() == nullptr);
      if (eligible) EXPECT(*CommonFiberDomainThread::EligibleLocalPtr() == eligible.get());
    }
    if (want == "idle") {
      EXPECT(picked == idle.get());
      EXPECT(idle->next_schedulable() == s);
    }
    EXPECT_EQ(domain.started.size(), want == "new" ? 1u : 0u);
    *CommonFiberDomainThread::EligibleLocalPtr() = nullptr;
    domain.thread_pool()->WaitForThreads();  // an idle thread left is made active
    // The threads go before the schedulable one of them may be bound to, then the schedulable goes
    // before its scheduler. The domain, declared first in the loop body, is destroyed last.
    eligible.reset();
    idle.reset();
    base::scheduling::DeleteSchedulable(s);
    scheduler->Release();
  }
}

struct RecordingFunctor : base::scheduling::DomainFunctor {
  void Run() override {}
};

TEST_CASE("Donating the hosting thread binds an unbound target to the donor's host once") {
  RecordingDomain domain;
  auto* scheduler = new base::scheduling::testing::TestScheduler(&domain);
  // Its address differs from the null argument of `current`, so the check on functor.arg shows
  // that the target's argument was handed over and not the donor's.
  int arg = 0;
  Schedulable* current = domain.CreateExecutableSchedulable(scheduler, &Nothing, nullptr);
  Schedulable* target = domain.CreateExecutableSchedulable(scheduler, &Nothing, &arg);
  // Stands for a thread only by its address, which the test compares and does not use otherwise.
  int host = 0;
  current->hosting_thread = &host;
  RecordingFunctor functor;
  EXPECT(domain.DonateHostingThread(current, target, &functor));
  EXPECT(reinterpret_cast<void*>(functor.entry) == reinterpret_cast<void*>(&Nothing));
  EXPECT(functor.arg == &arg);
  EXPECT(target->hosting_thread == &host);
  EXPECT(domain.IsBoundToThread(target));
  // The target is bound by now, so a second donation is refused and must leave the functor
  // untouched, with its entry still null.
  RecordingFunctor second;
  EXPECT_FALSE(domain.DonateHostingThread(current, target, &second));
  EXPECT(reinterpret_cast<void*>(second.entry) == nullptr);
  base::scheduling::DeleteSchedulable(current);
  base::scheduling::DeleteSchedulable(target);
  scheduler->Release();
}

TEST_CASE("Broken domain invariants end the process (child process)") {
  // The lambdas capture nothing, so they convert to plain function pointers and build all their
  // state inside the child.
  struct Case {
    const char* text;
    void (*misuse)();
  };
  const Case cases[] = {
      {"Check scheduler->domain() == this failed: scheduler from remote domain",
       [] {
         RecordingDomain a, b;
         auto* scheduler = new base::scheduling::testing::TestScheduler(&b);
         a.CreateExecutableSchedulable(scheduler, &Nothing, nullptr);
       }},
      {"Check !domain_->IsBoundToThread(schedulable) failed: already bound",
       [] {
         RecordingDomain domain;
         auto* scheduler = new base::scheduling::testing::TestScheduler(&domain);
         Schedulable* s = domain.CreateExecutableSchedulable(scheduler, &Nothing, nullptr);
         // Sets the bound flag by hand, so that the first Bind already meets a schedulable that
         // counts as bound.
         s->flags.fetch_or(CommonFiberDomain::kSchedulableManagedFlagBound);
         ParkedThread t(&domain, 1 << 20);
         t.Bind(s);
       }},
      {"Check next_schedulable_ == nullptr failed: next_schedulable_ != nullptr",
       [] {
         RecordingDomain domain;
         auto* scheduler = new base::scheduling::testing::TestScheduler(&domain);
         ParkedThread t(&domain, 1 << 20);
         t.Bind(domain.CreateExecutableSchedulable(scheduler, &Nothing, nullptr));
         // The first Bind filled the thread's one slot for a next schedulable. A second, different
         // schedulable passes the bound check and trips on the occupied slot.
         t.Bind(domain.CreateExecutableSchedulable(scheduler, &Nothing, nullptr));
       }},
      {"Check thread_list_->num_active >= 0 failed: corrupt thread_list_",
       [] {
         CommonFiberThreadPool pool("corrupt");
         RecordingThread t(2);
         // The thread was never added, so its class's active count goes from 0 to -1.
         pool.RemoveActiveThread(&t);
       }},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    // Each misuse aborts its process, so each gets a child of its own. Matching the text as well
    // as the abort shows that the intended check fired and not some other one.
    testing::ChildResult r = testing::RunInChild(c.misuse);
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.text), std::string::npos);
  }
}

}  // namespace
