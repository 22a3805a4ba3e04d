/*
 * Exercises the per-thread semaphore through the platform hooks: posts, time-outs, the blocked
 * counter, idle detection and the report of wake-ups without a post. Where two threads are needed,
 * the waiter publishes its identity in an atomic and then blocks, and the test thread spins on
 * state the waiter changes before it ticks, pokes or posts. A waiter without a time limit is ended
 * by a post, so each such test posts before it joins.
 */
#include "core/synchronization/internal/per_thread_sem.h"

#include <atomic>
#include <string>
#include <thread>

#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/platform_hooks.h"
#include "core/synchronization/internal/futex_waiter.h"
#include "core/synchronization/internal/kernel_timeout.h"
#include "core/time/clock.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace synchronization_internal {
namespace {

// Now() interpolates the real-time clock while the kernel times waits on its own clocks; elapsed
// times are compared with this much allowance.
constexpr Duration kClockSlack = Milliseconds(2);

using base_internal::ThreadIdentity;

ThreadIdentity* Self() {
  ThreadIdentity* identity = base_internal::CurrentThreadIdentityIfPresent();
  return identity != nullptr ? identity : CreateThreadIdentity();
}

template <typename Pred>
void WaitUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST_CASE("A post before the wait is consumed without blocking") {
  ThreadIdentity* self = Self();
  FutexWaiter* waiter = FutexWaiter::GetWaiter(self);
  CoreInternalPerThreadSemPost(self);
  CoreInternalPerThreadSemPost(self);
  EXPECT_EQ(waiter->PendingForTesting(), 2);
  EXPECT(CoreInternalPerThreadSemWait(KernelTimeout::Never()));
  // The limit is zero, yet the wait succeeds: a pending post is taken before the time-out counts.
  // The two waits use up the two posts, 2 - 2 = 0.
  EXPECT(CoreInternalPerThreadSemWait(KernelTimeout(ZeroDuration())));
  EXPECT_EQ(waiter->PendingForTesting(), 0);
  EXPECT_EQ(self->wait_start_tick.load(), 0);
}

TEST_CASE("Semaphore waits time out at relative and absolute limits") {
  // Makes sure this thread has an identity before its first wait, even when the test runs alone.
  Self();
  const Duration kLimit = Milliseconds(20);
  Time start = Now();
  EXPECT_FALSE(CoreInternalPerThreadSemWait(KernelTimeout(kLimit)));
  // Checks only the lower bound, 20 - 2 = 18 ms, since a loaded machine may wake the thread
  // arbitrarily late.
  EXPECT_GE(Now() - start, kLimit - kClockSlack);
  start = Now();
  EXPECT_FALSE(CoreInternalPerThreadSemWait(KernelTimeout(start + kLimit)));
  EXPECT_GE(Now() - start, kLimit - kClockSlack);
  // A deadline long past and a negative duration must both end as time-outs, not as endless waits.
  EXPECT_FALSE(CoreInternalPerThreadSemWait(KernelTimeout(UnixEpoch())));
  EXPECT_FALSE(CoreInternalPerThreadSemWait(KernelTimeout(-Seconds(1))));
}

TEST_CASE("A waiting thread counts itself in its blocked counter") {
  std::atomic<int> blocked{0};
  std::atomic<ThreadIdentity*> identity{nullptr};
  std::atomic<bool> woken{false};
  std::thread t([&] {
    PerThreadSem::SetThreadBlockedCounter(&blocked);
    EXPECT_EQ(PerThreadSem::GetThreadBlockedCounter(), &blocked);
    // Stored before the wait, so that the identity is there to post to once the test thread sees
    // the counter at 1.
    identity.store(Self());
    woken.store(CoreInternalPerThreadSemWait(KernelTimeout::Never()));
    // The count is already lowered when the wait returns, not at some later point in the thread.
    EXPECT_EQ(blocked.load(), 0);
  });
  WaitUntil([&] { return blocked.load() == 1; });
  CoreInternalPerThreadSemPost(identity.load());
  t.join();
  EXPECT(woken.load());
  EXPECT_EQ(blocked.load(), 0);
}

TEST_CASE("A sleeping thread counts itself in its blocked counter") {
  std::atomic<int> blocked{0};
  std::atomic<bool> slept{false};
  std::thread t([&] {
    PerThreadSem::SetThreadBlockedCounter(&blocked);
    CoreInternalSleepFor(Milliseconds(100));
    slept.store(true);
  });
  // Also stops once the sleep is over; if the sleep never raised the counter, the loop would
  // otherwise spin for ever instead of letting the next check fail.
  WaitUntil([&] { return blocked.load() == 1 || slept.load(); });
  EXPECT_FALSE(slept.load());
  t.join();
  EXPECT_EQ(blocked.load(), 0);
}

TEST_CASE("A thread waiting more than 60 ticks is poked and declares itself idle") {
  std::atomic<ThreadIdentity*> identity{nullptr};
  std::thread t([&] {
    identity.store(Self());
    EXPECT(CoreInternalPerThreadSemWait(KernelTimeout::Never()));
  });
  // A nonzero start tick shows that the wait has begun; ticks counted before that would not add to
  // its length.
  WaitUntil([&] { return identity.load() != nullptr && identity.load()->wait_start_tick != 0; });
  ThreadIdentity* id = identity.load();
  // The test plays the ticker itself. From a start of 1 the loop below stops at tick 61, a
  // difference of exactly 60, and the single Tick after the check makes it 61, the first value
  // above the limit.
  const int start = id->wait_start_tick.load();
  while (id->tick_count.load() - start < WaiterBase::kIdlePeriods) PerThreadSem::Tick(id);
  // Leaves the waiter time to react to a poke sent too early; without the pause, idle could read
  // false just because that thread had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(id->idle.load());  // exactly 60 ticks: not yet
  PerThreadSem::Tick(id);
  // The waiter sets the flag itself after the poke wakes it, so the change has to be awaited.
  WaitUntil([&] { return id->idle.load(); });
  CoreInternalPerThreadSemPost(id);
  t.join();
  EXPECT_FALSE(id->idle.load());
  EXPECT_EQ(id->wait_start_tick.load(), 0);
}

TEST_CASE("A wait woken over and over without a post reports itself (child process)") {
  // Runs in a child so that the text the wait logs can be captured and searched.
  auto r = testing::RunInChild([] {
    std::atomic<ThreadIdentity*> identity{nullptr};
    std::thread t([&] {
      identity.store(Self());
      CoreInternalPerThreadSemWait(KernelTimeout::Never());
    });
    WaitUntil([&] { return identity.load() != nullptr && identity.load()->wait_start_tick != 0; });
    // Pokes that come while the waiter has not yet waited again count once: on a loaded machine
    // far fewer than 400 of 400 wake it. Under a thousand, so that the next report cannot come.
    for (int i = 0; i < 900; ++i) {
      CoreInternalPerThreadSemPoke(identity.load());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // Pokes wake the waiter but do not end its wait; without this post the join would hang.
    CoreInternalPerThreadSemPost(identity.load());
    t.join();
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("Waiter::Wait: spinning: 100\n"), std::string::npos);
  EXPECT_EQ(r.output.find("spinning: 1000"), std::string::npos);
}

}  // namespace
}  // namespace synchronization_internal
}  // namespace core
