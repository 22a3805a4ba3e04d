/*
 * Drives the stopwatch through real 20 ms sleeps. A nap gives a lower bound, because a sleep may
 * run long; the upper bound comes from core::Now() readings taken around the timer.
 */
#include "util/time/wall_timer.h"

#include <chrono>
#include <thread>

#include "core/time/clock.h"
#include "testing/test.h"

namespace {

constexpr int kWallTimerNapMillis = 20;

void NapForWallTimer() {
  std::this_thread::sleep_for(std::chrono::milliseconds(kWallTimerNapMillis));
}

TEST_CASE("WallTimer: a new timer is stopped at zero") {
  const WallTimer timer;
  EXPECT_FALSE(timer.IsRunning());
  EXPECT(timer.GetDuration() == core::ZeroDuration());
}

TEST_CASE("WallTimer: a running timer counts the time since its start, a stopped one holds still") {
  WallTimer timer;
  timer.Start();
  EXPECT(timer.IsRunning());
  NapForWallTimer();
  const core::Duration running = timer.GetDuration();
  EXPECT(running >= core::Milliseconds(kWallTimerNapMillis));
  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  const core::Duration stopped = timer.GetDuration();
  // Stop() reads the clock later than the GetDuration() call above, so its total covers at least
  // as much time.
  EXPECT(stopped >= running);
  NapForWallTimer();
  // Exact equality works because a stopped timer returns its stored sum without reading the clock.
  EXPECT(timer.GetDuration() == stopped);
  timer.Stop();  // stopping a stopped timer adds nothing
  EXPECT(timer.GetDuration() == stopped);
}

TEST_CASE("WallTimer: runs accumulate across stops and Restart forgets them") {
  WallTimer timer;
  timer.Start();
  NapForWallTimer();
  timer.Stop();
  const core::Duration first = timer.GetDuration();
  NapForWallTimer();  // stopped: not counted
  timer.Start();
  NapForWallTimer();
  timer.Stop();
  const core::Duration both = timer.GetDuration();
  // The second Start() must keep the first run's total, so the sum grows by at least one nap.
  EXPECT(both >= first + core::Milliseconds(kWallTimerNapMillis));

  // After Restart only the new run counts: no more than the time around it.
  const core::Time before = core::Now();
  // The earlier runs hold about 40 ms or more, which would normally exceed the brief window
  // measured here if they were kept.
  timer.Restart();
  EXPECT(timer.IsRunning());
  timer.Stop();
  const core::Time after = core::Now();
  EXPECT(timer.GetDuration() <= after - before);
}

}  // namespace
