/*
 * Exercises arming, cancelling, re-arming and destroying calls against the real timer thread and
 * wall clock. Callables report through notifications and atomics, and short sleeps leave room for
 * a wrong run to show up. The fatal case runs in a child process, whose output is then searched.
 */
#include "thread/timed_call.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>

#include "core/synchronization/notification.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/testing/timed_call_testing.h"
#include "thread/thread.h"

namespace {

double WallNow() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

std::string CurrentName() {
  LiveThread* t = LiveThread_Current();
  return t == nullptr ? "" : LiveThread_Name(t);
}

TEST_CASE("Calls with the same deadline both run, past deadlines at once, on the timer thread") {
  TimedCall a, b;
  core::Notification ran_a, ran_b;
  std::string where;
  const double at = WallNow() + 0.05;
  a.Set(at, [&] { ran_a.Notify(); });
  b.Set(at, [&] {
    where = CurrentName();
    ran_b.Notify();
  });
  ran_a.WaitForNotification();
  ran_b.WaitForNotification();
  // Only the start is compared, because the registry name ends in a slash and the thread id.
  EXPECT_EQ(where.rfind("timedcall/", 0), 0u);

  core::Notification past;
  TimedCall c;
  // A deadline 100 seconds ago is still a positive number, so it arms the call, whereas 0 would
  // disarm it.
  c.Set(WallNow() - 100, [&] { past.Notify(); });
  past.WaitForNotification();
}

TEST_CASE("A call armed at +inf stays armed and never runs") {
  const double infinity = std::numeric_limits<double>::infinity();
  std::atomic<int> runs{0};
  TimedCall never;
  never.Set(infinity, [&] { ++runs; });
  thread::timed_call_testing::RunTimerLoopOnce();
  thread::timed_call_testing::RunTimerLoopOnce();
  EXPECT_EQ(runs.load(), 0);
  EXPECT(never.armed());
  EXPECT_EQ(never.deadline(), infinity);
}

TEST_CASE("Set with deadline 0 cancels a pending arming") {
  TimedCall c;
  std::atomic<int> runs{0};
  c.Set(WallNow() + 0.05, [&] { ++runs; });
  EXPECT(c.armed());
  c.Set(0, [&] { ++runs; });
  EXPECT_FALSE(c.armed());
  EXPECT_EQ(c.deadline(), -2);
  // Sleeps 150 ms, well past the 50 ms of the first arming, so a call that survived the
  // cancellation would have counted.
  usleep(150000);
  EXPECT_EQ(runs.load(), 0);
}

TEST_CASE("A call re-armed from inside its callable stays armed with the new deadline") {
  TimedCall c;
  std::atomic<int> runs{0};
  core::Notification second;
  const auto second_callable = [&] {
    ++runs;
    second.Notify();
  };
  double new_deadline = 0;
  c.Set(WallNow(), [&] {
    ++runs;
    new_deadline = WallNow() + 3600;  // not due while the test runs, however slow the machine
    c.Set(new_deadline, second_callable);
  });
  while (runs.load() == 0) usleep(1000);
  // The first callable has returned; its re-arming must survive that.
  thread::timed_call_testing::RunTimerLoopOnce();
  thread::timed_call_testing::RunTimerLoopOnce();
  EXPECT(c.armed());
  EXPECT_EQ(c.deadline(), new_deadline);
  EXPECT_FALSE(second.HasBeenNotified());
  c.Set(WallNow(), second_callable);
  second.WaitForNotification();
  // One run from the first callable and one from the Set just above; the arming an hour ahead was
  // replaced and adds none.
  EXPECT_EQ(runs.load(), 2);
  // The callable has notified but may not have returned yet (deadline 0 while it runs).
  for (int i = 0; i < 10000 && c.deadline() == 0; ++i) usleep(1000);
  EXPECT_EQ(c.deadline(), -1);  // ran and was not re-armed
  EXPECT_FALSE(c.armed());
}

TEST_CASE("RunAt destroys its call from inside the callable; a deadline of 0 is fatal") {
  core::Notification ran;
  TimedCall::RunAt(WallNow(), [&] { ran.Notify(); });
  ran.WaitForNotification();

  // The check fails before a TimedCall is made, so the child never needs a timer thread, which a
  // fork would not have copied.
  testing::ChildResult r = testing::RunInChild([] { TimedCall::RunAt(0, [] {}); });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("deadline > 0"), std::string::npos);
}

TEST_CASE("Destroying a call from another thread waits for its running callable") {
  // Also when the call was stopped without waiting: it is no longer armed, yet still running.
  for (bool stopped_first : {false, true}) {
    CAPTURE(stopped_first);
    auto* c = new TimedCall;
    core::Notification running;
    std::atomic<bool> finished{false};
    c->Set(WallNow(), [&] {
      running.Notify();
      // Keeps the callable busy while the delete starts; a destructor that did not wait would
      // return with finished still false.
      usleep(100000);
      finished = true;
    });
    // Without this wait the delete could cancel the call before it began, and finished would stay
    // false.
    running.WaitForNotification();
    // Leaves the call disarmed with its callable still executing, so the destructor skips Remove
    // and depends on its own wait for running.
    if (stopped_first) c->Set(0, nullptr, /*no_wait=*/true);
    delete c;
    EXPECT(finished.load());
  }
}

}  // namespace
