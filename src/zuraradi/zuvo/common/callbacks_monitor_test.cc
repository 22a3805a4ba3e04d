/*
 * Drives the monitor mostly with clocks that the tests move by hand, so durations are exact and
 * nothing has to wait. The cases register calls, advance the time to the limit or just past it,
 * and compare both the health answer and the captured log lines. Each registered call is completed
 * before its monitor goes away, because the destructor sleeps for 10 seconds when it finds one
 * still ongoing. The last case covers the process-wide instance, which runs on the real clock.
 */
#include "zuraradi/zuvo/common/callbacks_monitor.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

constexpr int32_t kMaxCallMillis = 5000;

// A monitor on a clock the test moves.
struct MonitorOnTestClock {
  // Declared before the monitor, whose clock reads it through this struct's address: it is set
  // before the monitor exists and outlives it.
  int64_t now_ms = 1000;
  CallbacksMonitor monitor{kMaxCallMillis, [this] { return now_ms; }};
};

TEST_CASE("A fresh monitor is healthy") {
  MonitorOnTestClock t;
  // The last unhealthy time starts at -1, below the since-time 0, so with no calls nothing counts
  // as unhealthy.
  EXPECT(t.monitor.IsHealthy(0));
}

TEST_CASE("A call of exactly the maximum is healthy; one millisecond more is not, from then on") {
  ::testing::LogRecords log({"callbacks_monitor.cc"});
  MonitorOnTestClock t;
  CallbacksMonitor::CallHandle call = t.monitor.RegisterCall("JVMTI:ClassPrepare");
  // The duration becomes 5000, which is not greater than the maximum, so completion logs nothing
  // and leaves the last unhealthy time alone.
  t.now_ms += kMaxCallMillis;
  t.monitor.CompleteCall(call);
  EXPECT(t.monitor.IsHealthy(0));
  EXPECT(log.Take().empty());

  call = t.monitor.RegisterCall("T");
  t.now_ms += kMaxCallMillis + 1;
  t.monitor.CompleteCall(call);
  // The clock reads 1000 + 5000 + 5001 = 11001, the value CompleteCall has just stored as the last
  // unhealthy time. Since-times up to 11001 are therefore unhealthy and 11002 is healthy.
  const int64_t completed = t.now_ms;
  EXPECT(log.Take() == std::vector<std::string>{"I Vespr Debugger call \"T\" completed after "
                                                "5001 ms"});
  t.now_ms += 250;
  // Unhealthy for every since-time up to the completion, healthy after it.
  for (int64_t since : {int64_t{0}, completed - 1, completed}) {
    CAPTURE(since);
    EXPECT_FALSE(t.monitor.IsHealthy(since));
    EXPECT(log.Take() ==
           std::vector<std::string>{"W Unhealthy callback completed 250 ms ago"});
  }
  EXPECT(t.monitor.IsHealthy(completed + 1));
  EXPECT(log.Take().empty());
}

TEST_CASE("Calls going on longer than the maximum are each reported as possibly stuck") {
  ::testing::LogRecords log({"callbacks_monitor.cc"});
  MonitorOnTestClock t;
  CallbacksMonitor::CallHandle stuck = t.monitor.RegisterCall("Worker:ListActiveBreakpoints");
  t.now_ms += 10;
  CallbacksMonitor::CallHandle also_stuck = t.monitor.RegisterCall("JVMTI:Breakpoint");
  t.now_ms += 10;
  CallbacksMonitor::CallHandle young = t.monitor.RegisterCall("JVMTI:VMInit");
  // Brings the clock to 6000, exactly 5000 ms after the first call started at 1000.
  t.now_ms += kMaxCallMillis - 20;
  EXPECT(t.monitor.IsHealthy(0));  // the oldest has taken exactly the maximum
  // At 6011 the calls begun at 1000, 1010 and 1020 have run for 5011, 5001 and 4991 ms, so the
  // youngest is not reported.
  t.now_ms += 11;
  EXPECT_FALSE(t.monitor.IsHealthy(0));
  EXPECT(log.Take() == std::vector<std::string>{
                           "W Vespr Debugger call \"Worker:ListActiveBreakpoints\" hasn't "
                           "completed in 5011 ms, possibly stuck",
                           "W Vespr Debugger call \"JVMTI:Breakpoint\" hasn't completed in "
                           "5001 ms, possibly stuck"});
  // Completion out of registration order unlinks the list's last record, then its first, then the
  // only one left.
  t.monitor.CompleteCall(young);
  t.monitor.CompleteCall(stuck);
  t.monitor.CompleteCall(also_stuck);
  log.Take();
  // Their completion after too long makes the monitor unhealthy since then.
  EXPECT_FALSE(t.monitor.IsHealthy(t.now_ms));
  EXPECT(t.monitor.IsHealthy(t.now_ms + 1));
}

TEST_CASE("Stuck calls of different threads are all reported, oldest first, and complete anywhere") {
  ::testing::LogRecords log({"callbacks_monitor.cc"});
  // Atomic because the registering threads read the clock as well as this one.
  std::atomic<int64_t> now_ms{1000};
  CallbacksMonitor monitor(kMaxCallMillis, [&now_ms] { return now_ms.load(); });
  // Each thread registers in a list of its own.
  const char* const tags[] = {"JVMTI:Breakpoint", "JVMTI:ClassPrepare", "Agent:Idle"};
  std::vector<CallbacksMonitor::CallHandle> calls(3);
  for (int t = 0; t < 3; ++t) {
    // Joining at once fixes the order: the calls start at 1000, 1010 and 1020. The records stay
    // valid after their threads have ended, since an ongoing call belongs to the monitor's lists.
    std::thread([&, t] { calls[t] = monitor.RegisterCall(tags[t]); }).join();
    now_ms += 10;
  }
  // The loop left the clock at 1030, so this makes it 6000.
  now_ms += kMaxCallMillis - 30;  // the oldest has taken exactly the maximum
  EXPECT(monitor.IsHealthy(0));
  now_ms += 11;
  EXPECT_FALSE(monitor.IsHealthy(0));
  EXPECT(log.Take() ==
         std::vector<std::string>{
             "W Vespr Debugger call \"JVMTI:Breakpoint\" hasn't completed in 5011 ms, possibly "
             "stuck",
             "W Vespr Debugger call \"JVMTI:ClassPrepare\" hasn't completed in 5001 ms, possibly "
             "stuck"});
  // Completed by this thread: each leaves its own thread's list.
  for (CallbacksMonitor::CallHandle call : calls) monitor.CompleteCall(call);
  // The third call took 4991 ms and completes without a log line.
  EXPECT(log.Take() == std::vector<std::string>{
                           "I Vespr Debugger call \"JVMTI:Breakpoint\" completed after 5011 ms",
                           "I Vespr Debugger call \"JVMTI:ClassPrepare\" completed after 5001 ms"});
  EXPECT(monitor.IsHealthy(now_ms.load() + 1));
  EXPECT(log.Take().empty());
}

TEST_CASE("The process-wide monitor exists between initialisation and cleanup") {
  // Gives a known start whatever ran before; with no instance this deletes null, which does
  // nothing.
  CallbacksMonitor::CleanupSingleton();
  EXPECT(CallbacksMonitor::GetInstance() == nullptr);
  CallbacksMonitor::InitializeSingleton(1234);
  REQUIRE(CallbacksMonitor::GetInstance() != nullptr);
  EXPECT_EQ(CallbacksMonitor::GetInstance()->max_callback_time_ms(), 1234);
  const int64_t before = CallbacksMonitor::MonotonicClockMillis();
  // The singleton uses the default monotonic clock, which cannot go back below the earlier
  // reading.
  EXPECT_GE(CallbacksMonitor::GetInstance()->Now(), before);
  CallbacksMonitor::CleanupSingleton();
  EXPECT(CallbacksMonitor::GetInstance() == nullptr);
}

}  // namespace
}  // namespace zuraradi::zuvo
