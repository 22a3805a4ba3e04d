// The scheduling framework on a test domain: posts, yields, deferred work, blocking regions and
// the framework's fatal checks.
#include "thread/scheduling/downcalls.h"

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "core/base/internal/thread_identity.h"
#include "core/synchronization/notification.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/scheduling/cxa_guard_hooks.h"
#include "thread/scheduling/domain.h"
#include "thread/scheduling/testing/test_domain.h"

namespace {

using base::scheduling::Downcalls;
using base::scheduling::Schedulable;
using base::scheduling::testing::TestDomain;
using core::synchronization_internal::KernelTimeout;

// Null on a thread without an identity; the tests call it after binding.
core::base_internal::ThreadIdentity* Identity() {
  return core::base_internal::CurrentThreadIdentityIfPresent();
}

// Binds the calling thread to a new executable of `domain` for the object's life.
class Bound {
 public:
  explicit Bound(TestDomain* domain) : domain_(domain), s_(domain->BindCurrentThread()) {}
  // Unbinding acts on the calling thread, so the object must die on the thread that made it, and
  // before the domain.
  ~Bound() { domain_->UnbindCurrentThread(); }
  Schedulable* schedulable() const { return s_; }

 private:
  TestDomain* domain_;
  Schedulable* s_;
};

TEST_CASE("A post to a runnable schedulable only raises its count") {
  TestDomain domain;
  Bound bound(&domain);
  Downcalls::Post(bound.schedulable());
  // The bound executable starts at 0, so the post takes it to 1 without crossing from negative,
  // and the scheduler is never asked.
  EXPECT_EQ(bound.schedulable()->runnable_count.load(), 1);
  EXPECT_EQ(domain.scheduler()->wake_calls(), 0);
  EXPECT_EQ(domain.scheduler()->schedule_calls(), 0);
  EXPECT_EQ(domain.resume_calls(), 0);
}

TEST_CASE("Two posts to a waiting schedulable wake it once and leave one post pending") {
  TestDomain domain;
  Bound bound(&domain);
  Schedulable* s = bound.schedulable();
  std::thread poster([&] {
    while (domain.block_calls() == 0) std::this_thread::yield();
    // The spin on block_calls ensures that the count is already -1. The first post takes it to 0
    // and wakes s; the second takes it to 1 and stays pending.
    Downcalls::Post(s);
    Downcalls::Post(s);
  });
  // Gives up the slot: not runnable until posted.
  EXPECT(Downcalls::UserSchedule(false, KernelTimeout::Never()));
  poster.join();
  EXPECT_EQ(domain.block_calls(), 1);
  EXPECT_EQ(domain.scheduler()->wake_calls(), 1);
  EXPECT_EQ(domain.resume_calls(), 1);
  EXPECT_EQ(s->runnable_count.load(), 1);
  // The pending post keeps it running without blocking.
  EXPECT(Downcalls::UserSchedule(false, KernelTimeout::Never()));
  EXPECT_EQ(domain.block_calls(), 1);
  // The give-up consumed the pending post, 1 to 0, so the schedulable stayed runnable and was
  // chosen again.
  EXPECT_EQ(s->runnable_count.load(), 0);
}

TEST_CASE("A timed give-up that nobody posts answers false and keeps the slot") {
  TestDomain domain;
  Bound bound(&domain);
  EXPECT_FALSE(Downcalls::UserSchedule(false, KernelTimeout(core::Milliseconds(1))));
  // Giving up took the count from 0 to -1, so 0 here shows that the expired wait was balanced by
  // one added count, as DomainObservedTimeout does.
  EXPECT_EQ(bound.schedulable()->runnable_count.load(), 0);
  EXPECT(bound.schedulable()->managing_slot != base::scheduling::Slot::NullSlot());
}

TEST_CASE("A lone yield returns at once without blocking or swapping") {
  TestDomain domain;
  Bound bound(&domain);
  const int depth = Identity()->scheduling_disabled_depth;
  EXPECT(Downcalls::UserSchedule(true, KernelTimeout::Never()));
  EXPECT_EQ(domain.block_calls(), 0);
  EXPECT_EQ(domain.swap_calls(), 0);
  EXPECT_EQ(domain.scheduler()->schedule_calls(), 1);
  // A yield passes already_runnable, so nothing is consumed; the one scheduler call picks the same
  // schedulable again.
  EXPECT_EQ(bound.schedulable()->runnable_count.load(), 0);
  EXPECT_EQ(Identity()->scheduling_disabled_depth, depth);
}

TEST_CASE("Deferred work runs after the downcall, last queued first; outside one it runs at once") {
  TestDomain domain;
  Bound bound(&domain);
  // Static because record has to convert to a plain function pointer and so cannot capture.
  static std::vector<int> order;
  order.clear();
  auto record = [](void* v) { order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(v))); };
  bool queued = false;
  domain.scheduler()->set_on_schedule([&] {
    // Queues one batch only, however often the scheduler is asked.
    if (queued) return;
    queued = true;
    for (intptr_t i = 1; i <= 3; ++i) {
      Downcalls::RunWhenSchedulingAllowed(record, reinterpret_cast<void*>(i));
    }
    EXPECT(order.empty());  // nothing ran inside the downcall
  });
  EXPECT(Downcalls::UserSchedule(true, KernelTimeout::Never()));
  // The list is drained from its end: 1, 2, 3 were appended, so 3 runs first.
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(Identity()->scheduling_flags, 0);

  // The hook refers to queued, which is destroyed before bound and domain, so it must not remain
  // set when they are torn down.
  domain.scheduler()->set_on_schedule(nullptr);
  order.clear();
  Downcalls::RunWhenSchedulingAllowed(record, reinterpret_cast<void*>(7));
  EXPECT_EQ(order, (std::vector<int>{7}));
}

TEST_CASE("Nested static-initialisation guards make one blocking region and keep errno") {
  struct Case {
    int initial_depth;    // scheduling-disabled depth when the outer guard begins
    int regions;          // regions the domain sees
  };
  // At depth 0 the domain sees the region. At depth 1 scheduling is already disabled, so the start
  // only adds a level and the domain sees none.
  const Case cases[] = {{0, 1}, {1, 0}};
  for (const Case& c : cases) {
    CAPTURE(c.initial_depth);
    TestDomain domain;
    Bound bound(&domain);
    Identity()->scheduling_disabled_depth += c.initial_depth;
    __vornel_cxa_guard_acquire_begin();
    __vornel_cxa_guard_acquire_begin();
    EXPECT_EQ(Identity()->blocking_depth, 2);
    // The second begin raises blocking_depth alone; in both cases the disabled depth grows by one,
    // from the outermost region.
    EXPECT_EQ(Identity()->scheduling_disabled_depth, c.initial_depth + 1);
    // Set inside the region, so that closing it has a value to preserve.
    errno = ERANGE;
    __vornel_cxa_guard_acquire_end();
    __vornel_cxa_guard_acquire_end();
    EXPECT_EQ(errno, ERANGE);
    __vornel_cxa_guard_release_end();
    EXPECT_EQ(Identity()->blocking_depth, 0);
    EXPECT_EQ(Identity()->scheduling_disabled_depth, c.initial_depth);
    EXPECT_EQ(domain.region_starts(), c.regions);
    EXPECT_EQ(domain.region_finishes(), c.regions);
    EXPECT_EQ(bound.schedulable()->runnable_count.load(), 0);
    // Undone before bound leaves scope, so that the thread is unbound at its usual depth.
    Identity()->scheduling_disabled_depth -= c.initial_depth;
  }
}

// A function-local static whose initialisation waits until `release` is notified.
core::Notification* initialising = nullptr;
// Both pointers must be set before a thread enters SlowStatic, because the initialiser follows
// them unchecked.
core::Notification* release = nullptr;

// The initialiser runs once per process, so only the first use can make a second thread wait.
int SlowStatic() {
  static const int value = [] {
    initialising->Notify();
    release->WaitForNotification();
    return 42;
  }();
  return value;
}

TEST_CASE("Waiting for another thread's function-local static is a blocking region") {
  core::Notification started, go;
  initialising = &started;
  release = &go;
  // This thread is not bound, so its own waiting opens no region in the domain.
  std::thread first([] { SlowStatic(); });
  // Ensures that the first thread is inside the initialiser; otherwise the second could run it
  // itself and never wait on the guard.
  started.WaitForNotification();

  TestDomain domain;
  int value = 0;
  std::thread second([&] {
    Bound bound(&domain);
    value = SlowStatic();
  });
  while (domain.region_starts() == 0) std::this_thread::yield();
  // Notified only once the domain has seen the region. Earlier, the static might be ready before
  // the second thread reached it, and the region would never start.
  go.Notify();
  first.join();
  second.join();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(domain.region_starts(), 1);
  EXPECT_EQ(domain.region_finishes(), 1);
}

TEST_CASE("A second root scheduler of a domain is fatal (child process)") {
  // The failed check aborts the process, so it happens in a child. The domain already has its own
  // scheduler, and the second one registers from the Scheduler constructor.
  testing::ChildResult r = testing::RunInChild([] {
    TestDomain domain;
    base::scheduling::testing::TestScheduler second(&domain);
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check !root_scheduler_ failed: domain already has a root scheduler"),
            std::string::npos);
}

TEST_CASE("A wake-up without a blocking region is fatal (child process)") {
  testing::ChildResult r = testing::RunInChild([] {
    TestDomain domain;
    Bound bound(&domain);
    // The count is 0, far above kSynchronizeBlockMinCount, so the check fails before the wake-up
    // amount is added.
    Downcalls::DomainObservedWakeup(bound.schedulable());
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("unmatched DomainObservedWakeup()"), std::string::npos);
}

}  // namespace
