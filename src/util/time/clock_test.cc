/*
 * Checks the real-time clock against core::Now(): sleeping, waiting on a condition, and the fatal
 * delete. The timing assertions are lower bounds, since a loaded machine can oversleep by any
 * amount.
 */
#include "util/time/clock.h"

#include <string>

#include "core/synchronization/condition.h"
#include "core/synchronization/mutex.h"
#include "core/time/clock.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

TEST_CASE("RealClock is one clock that follows the process's time") {
  util::Clock* clock = util::Clock::RealClock();
  EXPECT_EQ(clock, util::Clock::RealClock());
  const core::Time before = core::Now();
  clock->Sleep(core::Milliseconds(5));
  const core::Time after = clock->TimeNow();
  EXPECT(after - before >= core::Milliseconds(5));
  // A deadline in the past returns at once.
  clock->SleepUntil(core::InfinitePast());
  clock->SleepUntil(after + core::Milliseconds(2));
  EXPECT(clock->TimeNow() >= after + core::Milliseconds(2));
}

TEST_CASE("RealClock AwaitWithDeadline reports whether the condition became true") {
  util::Clock* clock = util::Clock::RealClock();
  core::Mutex mu;
  bool flag = false;
  const core::Condition cond(&flag);
  core::MutexLock lock(&mu);
  // Nothing sets the flag during the wait, so the deadline ends it and the result is false.
  EXPECT_FALSE(clock->AwaitWithDeadline(&mu, cond, core::Now() + core::Milliseconds(5)));
  flag = true;
  // This deadline has long passed, yet a condition that already holds still gives true.
  EXPECT(clock->AwaitWithDeadline(&mu, cond, core::InfinitePast()));
}

TEST_CASE("Destroying the real clock dies in a child process") {
  // The delete aborts the process, so it runs in a child whose output is then searched.
  const testing::ChildResult result = testing::RunInChild([] { delete util::Clock::RealClock(); });
  EXPECT(result.Aborted());
  EXPECT(result.output.find("RealTimeClock should never be destroyed") != std::string::npos);
}

}  // namespace
