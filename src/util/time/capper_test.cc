#include "util/time/capper.h"

#include <string>

#include "core/time/duration.h"
#include "core/time/time.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "util/time/testing/manual_clock.h"

namespace {

const core::Time kStart = core::FromUnixSeconds(1000);

core::Duration Ms(int64_t n) { return core::Milliseconds(n); }

TEST_CASE("Capper at one per second keeps its schedule and restarts after idling") {
  util::ManualClock clock(kStart);
  util::Capper capper(1.0, core::ZeroDuration());
  capper.set_clock(&clock);
  struct Step {
    int64_t at_ms;  // since kStart
    bool allowed;
  };
  const Step steps[] = {
      {0, true},       {0, false},      {999, false},  // the first at once, then one per second
      {1000, true},    {1500, false},
      {2500, true},    // half a second late: the schedule is kept, the next slot is at 3 s
      {2999, false},   {3000, true},
      {10000, true},   // idle for longer than a slot: the schedule restarts from now
      {10500, false},  {11000, true},
  };
  for (const Step& s : steps) {
    clock.SetTime(kStart + Ms(s.at_ms));
    CAPTURE(s.at_ms);
    EXPECT_EQ(capper.IsAllowed(), s.allowed);
  }
}

TEST_CASE("Capper slack lets a late event keep the schedule") {
  util::ManualClock clock(kStart);
  util::Capper with_slack(1.0, Ms(500));
  util::Capper without(1.0, core::ZeroDuration());
  with_slack.set_clock(&clock);
  without.set_clock(&clock);
  EXPECT(with_slack.IsAllowed());
  EXPECT(without.IsAllowed());
  // 1.2 s late for the slot at 1 s.
  clock.SetTime(kStart + Ms(2200));
  EXPECT(with_slack.IsAllowed());
  EXPECT(without.IsAllowed());
  // The kept schedule has its next slot at 2 s, the restarted one at 3.2 s.
  clock.SetTime(kStart + Ms(2300));
  EXPECT(with_slack.IsAllowed());
  EXPECT_FALSE(without.IsAllowed());
}

TEST_CASE("SleepUntilAllowed returns at once the first time and then sleeps to the schedule") {
  util::ManualClock clock(kStart);
  util::Capper capper(4.0, core::ZeroDuration());
  capper.set_clock(&clock);
  EXPECT(capper.SleepUntilAllowed());
  EXPECT_EQ(clock.TimeNow(), kStart);
  for (int i = 1; i <= 3; ++i) {
    EXPECT(capper.SleepUntilAllowed());
    EXPECT_EQ(clock.TimeNow(), kStart + Ms(250 * i));
  }
  // A caller that comes after its slot does not sleep.
  clock.SetTime(kStart + Ms(1100));
  EXPECT(capper.SleepUntilAllowed());
  EXPECT_EQ(clock.TimeNow(), kStart + Ms(1100));
  // The event at 1.1 s took the slot at 1 s; the next one is at 1.25 s.
  EXPECT(capper.SleepUntilAllowed());
  EXPECT_EQ(clock.TimeNow(), kStart + Ms(1250));
  EXPECT_FALSE(capper.IsAllowed());
}

TEST_CASE("Capper with a rate of zero or below dies in a child process") {
  for (double rate : {0.0, -1.0}) {
    const testing::ChildResult result =
        testing::RunInChild([rate] { util::Capper capper(rate, core::ZeroDuration()); });
    EXPECT(result.Aborted());
    EXPECT(result.output.find("per_sec > 0.0") != std::string::npos);
  }
}

TEST_CASE("CapperInterface allows everything") {
  util::CapperInterface capper;
  for (int i = 0; i < 3; ++i) {
    EXPECT(capper.IsAllowed());
    EXPECT(capper.SleepUntilAllowed());
  }
}

}  // namespace
