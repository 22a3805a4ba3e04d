/*
 * Checks rates, delays, sleeps and the event log of the bandwidth limits. Most tests drive a
 * RateLimit with a RecordingClock, whose time stands still unless a sleep or Advance moves it, so
 * delays can be compared exactly. They open with Throttle(0), which starts the measurement, and
 * set the global flag through ScopedCopyBwlimit. Misuse that ends the process is tried in a child.
 */
#include "file/bandwidthlimit/bandwidth_limit.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/time/clock.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "util/time/testing/manual_clock.h"

namespace {

using file::bandwidthlimit::RateLimit;

constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// A manual clock that remembers every sleep asked of it.
class RecordingClock : public util::ManualClock {
 public:
  // Starts away from the Unix epoch, which RateLimit takes as the sign that no measurement runs;
  // at the epoch a second call would again look like the first.
  RecordingClock() : util::ManualClock(core::UnixEpoch() + core::Seconds(1000)) {}
  void Sleep(core::Duration d) override {
    sleeps.push_back(d);
    util::ManualClock::Sleep(d);
  }
  std::vector<core::Duration> sleeps;
};

// Sets the global flag for one scope and puts the old value back on exit, so that tests do not
// depend on their order.
class ScopedCopyBwlimit {
 public:
  explicit ScopedCopyBwlimit(int64_t value) : saved_(FLAGS_copy_bwlimit) {
    FLAGS_copy_bwlimit = value;
  }
  ~ScopedCopyBwlimit() { FLAGS_copy_bwlimit = saved_; }

 private:
  int64_t saved_;
};

TEST_CASE("The effective rate is the smaller of --copy_bwlimit KB/s and the bandwidth") {
  struct Case {
    int64_t flag;
    int64_t bandwidth;
    // 500 KB/s is 500 * 1024 = 512000. kUnlimited / 10 would overflow when multiplied by 1024 and
    // so counts as no limit, which leaves the bandwidth of 9 to decide.
    int64_t rate;
  } cases[] = {
      {500, 0, 512000},      {0, 0, kUnlimited},   {500, 1000000, 512000},
      {500, 100, 100},       {-1, 7, 7},           {0, -5, kUnlimited},
      {kUnlimited / 10, 9, 9}, {kUnlimited / 10, 0, kUnlimited},
  };
  for (const Case& c : cases) {
    CAPTURE(c.flag);
    CAPTURE(c.bandwidth);
    ScopedCopyBwlimit flag(c.flag);
    RateLimit limit(c.bandwidth, RateLimit::kCumulative, false);
    EXPECT_EQ(limit.bandwidth(), c.rate);
  }
}

TEST_CASE("RateLimit sleeps for the bytes moved: 10 MB/s, one megabyte, 100 ms") {
  ScopedCopyBwlimit flag(0);
  RecordingClock clock;
  RateLimit limit(10000000, RateLimit::kCumulative, false, &clock);
  EXPECT_EQ(limit.Throttle(0), 0.0);
  EXPECT(clock.sleeps.empty());
  // No time has passed on the manual clock and the error average is still 0, so the full 1000000 /
  // 10000000 s is asked.
  EXPECT_EQ(limit.Throttle(1000000), 0.1);
  REQUIRE_EQ(clock.sleeps.size(), 1u);
  EXPECT(clock.sleeps[0] == core::Milliseconds(100));
}

TEST_CASE("RateLimit does not sleep 0.4 ms and sleeps 0.6 ms as 1 ms") {
  ScopedCopyBwlimit flag(0);
  struct Case {
    int64_t bytes;  // at one byte per microsecond
    size_t sleeps;
  } cases[] = {{400, 0}, {499, 0}, {500, 1}, {600, 1}};
  for (const Case& c : cases) {
    CAPTURE(c.bytes);
    // A fresh clock and limit for each row keep one row's sleep error out of the next. 499 bytes
    // want 0.499 ms, and 0.999 after adding 0.5 is cut to 0; 500 bytes reach exactly 1.
    RecordingClock clock;
    RateLimit limit(1000000, RateLimit::kCumulative, false, &clock);
    limit.Throttle(0);
    // The returned time is the one before rounding, even where no sleep follows.
    EXPECT_EQ(limit.Throttle(c.bytes), c.bytes / 1e6);
    REQUIRE_EQ(clock.sleeps.size(), c.sleeps);
    if (c.sleeps == 1) EXPECT(clock.sleeps[0] == core::Milliseconds(1));
  }
}

TEST_CASE("RateLimit policies: cumulative totals grow, per-call delays repeat") {
  ScopedCopyBwlimit flag(500);  // 512000 bytes per second
  RecordingClock clock;
  RateLimit cumulative(0, RateLimit::kCumulative, false, &clock);
  RateLimit per_call(0, RateLimit::kPerCall, false, &clock);
  cumulative.Throttle(0);
  per_call.Throttle(0);
  EXPECT_EQ(cumulative.ComputeDelay(512000), 1.0);
  EXPECT_EQ(per_call.ComputeDelay(512000), 1.0);
  per_call.Throttle(512000);  // sleeps one second on the clock
  cumulative.Throttle(512000);
  EXPECT_EQ(per_call.ComputeDelay(512000), 1.0);
  // The per-call limit's sleep moved the shared clock by one second: the cumulative limit, with
  // 512000 bytes behind it, is on time, and any further bytes count from its start.
  EXPECT_EQ(cumulative.ComputeDelay(0), 0.0);
  // ComputeDelay leaves the total alone once a measurement runs, so these calls are independent:
  // (512000 + 512000) / 512000 - 1 = 1, then (512000 + 1024000) / 512000 - 1 = 2.
  EXPECT_EQ(cumulative.ComputeDelay(512000), 1.0);
  EXPECT_EQ(cumulative.ComputeDelay(1024000), 2.0);
}

TEST_CASE("The first Throttle after construction or Done counts its bytes twice") {
  ScopedCopyBwlimit flag(0);
  RecordingClock clock;
  RateLimit limit(1000, RateLimit::kCumulative, false, &clock);
  EXPECT_EQ(limit.Throttle(1000), 0.0);
  EXPECT(clock.sleeps.empty());
  // The first call stored 1000 in ComputeDelay and Throttle added 1000 more, so at 1000 bytes per
  // second and with no time passed the delay is 2000 / 1000.
  EXPECT_EQ(limit.ComputeDelay(0), 2.0);
  limit.Done();
  EXPECT_EQ(limit.ComputeDelay(0), 0.0);  // starts a new measurement
  EXPECT_EQ(limit.ComputeDelay(0), 0.0);
}

TEST_CASE("RateLimit subtracts the average oversleep from later sleeps") {
  ScopedCopyBwlimit flag(0);
  // The manual clock does not really sleep, so each sleep measures about 0 ms: the average error
  // becomes negative, and later sleeps grow by it.
  RecordingClock clock;
  RateLimit limit(1000000, RateLimit::kPerCall, false, &clock);
  limit.Throttle(0);
  limit.Throttle(100000);  // 100 ms asked, about 0 measured
  // A quarter of the error: -25 ms, less whatever time the measurement caught (a preempted test
  // may catch some).
  const double error_ms = limit.accumulated_sleep_error_ms();
  // The error is (measured - 100) / 4, so this bound allows a measurement of up to 20 ms.
  EXPECT_LT(error_ms, -20.0);
  EXPECT_GT(error_ms, -25.0);
  const double asked = limit.Throttle(100000);
  // About 125 ms are asked now; the 0.001 ms on either side leaves room for floating-point
  // rounding.
  EXPECT_GT(asked, (100 - error_ms - 0.001) / 1000);
  EXPECT_LT(asked, (100 - error_ms + 0.001) / 1000);
  REQUIRE_EQ(clock.sleeps.size(), 2u);
  // Repeats Throttle's own rounding, since the exact error differs from run to run.
  EXPECT(clock.sleeps[1] == core::Milliseconds(static_cast<int64_t>(100 - error_ms + 0.5)));
}

TEST_CASE("An unlimited RateLimit never sleeps") {
  ScopedCopyBwlimit flag(0);
  RecordingClock clock;
  RateLimit limit(0, RateLimit::kCumulative, false, &clock);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.Throttle(1 << 30), 0.0);
  EXPECT(clock.sleeps.empty());
}

TEST_CASE("RateLimit with the real clock really sleeps") {
  ScopedCopyBwlimit flag(0);
  RateLimit limit(10000000, RateLimit::kCumulative, false);
  limit.Throttle(0);
  const core::Time start = core::Now();
  limit.Throttle(1000000);
  // The limit's measurement began a little before start was read, so the sleep may fall short of
  // 0.1 s; 0.09 leaves room for that.
  EXPECT_GE(core::ToDoubleSeconds(core::Now() - start), 0.09);
}

TEST_CASE("Events: kept in order with the time since the previous one") {
  RecordingClock clock;
  RateLimit limit(0, RateLimit::kCumulative, true, &clock);
  const auto context = static_cast<BandwidthLimitEvent::EventContext>(3);
  limit.AddEvent(context, static_cast<BandwidthLimitEvent::EventType>(0), 10);
  clock.Advance(core::Seconds(3));
  limit.AddEvent(context, static_cast<BandwidthLimitEvent::EventType>(1), 20);
  clock.Advance(core::Seconds(2));
  // Type 0 logs a zero although two seconds have passed since the previous event.
  limit.AddEvent(context, static_cast<BandwidthLimitEvent::EventType>(0), 30);
  const struct {
    int64_t value;
    core::Duration elapsed;
  } expected[] = {{10, core::ZeroDuration()}, {20, core::Seconds(3)}, {30, core::ZeroDuration()}};
  for (const auto& e : expected) {
    // GetEvent gives up ownership, so the event is wrapped at once.
    std::unique_ptr<BandwidthLimitEvent> event(limit.GetEvent());
    REQUIRE(event != nullptr);
    EXPECT_EQ(event->value, e.value);
    EXPECT_EQ(event->context, context);
    EXPECT(event->elapsed == e.elapsed);
  }
  EXPECT(limit.GetEvent() == nullptr);

  RateLimit silent(0, RateLimit::kCumulative, false, &clock);
  silent.AddEvent(context, static_cast<BandwidthLimitEvent::EventType>(1), 1);
  EXPECT(silent.GetEvent() == nullptr);
}

TEST_CASE("Bandwidth limits end the process on misuse (child process)") {
  struct Case {
    // A plain function pointer, so the lambdas below cannot capture anything.
    void (*body)();
    const char* text;
  } cases[] = {
      {[] {
         // Defines bandwidth() alone, so that the call reaches the base's fatal method.
         class Fixed : public BandwidthLimit {
          public:
           Fixed() : BandwidthLimit(false) {}
           int64_t bandwidth() const override { return 1; }
         } limit;
         limit.Throttle(1);
       },
       "Throttle not implemented."},
      {[] {
         class Fixed : public BandwidthLimit {
          public:
           Fixed() : BandwidthLimit(false) {}
           int64_t bandwidth() const override { return 1; }
         } limit;
         limit.ComputeDelay(1);
       },
       "ComputeDelay not implemented."},
      {[] {
         // Set without a guard because it changes the child only. The limit must be a finite one,
         // as ComputeDelay returns before its check when there is none.
         FLAGS_copy_bwlimit = 0;
         RateLimit limit(1000, RateLimit::kCumulative, false);
         limit.ComputeDelay(-1);
       },
       "Check failed: delta >= 0"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    testing::ChildResult r = testing::RunInChild(c.body);
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.text), std::string::npos);
  }
}

}  // namespace
