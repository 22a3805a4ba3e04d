// The CPU profiler's ring of trace slots without a JVM: sizing, wrapping, the frame limit, the
// filter, concurrent ticks and freeing the storage under a tick in flight.
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/synchronization/notification.h"
#include "testing/test.h"
#include "vurevured/java/agent/profile_monitor.h"
#include "vurevured/java/agent/test_ticks.h"

namespace vurevured_java_agent {
namespace {

// A null frame pointer is fine with zero frames: the hash is then the bare starting value 1.
// Besides the two fixed values, the test pins that hash and equality agree on what makes two
// traces the same.
TEST_CASE("call traces hash over line fields and method ids, byte by byte from 1") {
  JVMPI_CallFrame one[] = {{5, FakeMethodId(0x1000)}};
  JVMPI_CallFrame two[] = {{5, FakeMethodId(0x1000)}, {-99, FakeMethodId(0x7f0012345678)}};
  struct Case {
    JVMPI_CallTrace trace;
    uint32_t hash;
  } cases[] = {
      {{nullptr, 0, nullptr}, 1},
      {{nullptr, 1, one}, 1667167596},
  };
  for (const Case& c : cases) EXPECT_EQ(HashCallTrace()(&c.trace), c.hash);

  // A made-up address, there only to make the env fields differ; equality and hash must both
  // ignore that field.
  JNIEnv* some_env = reinterpret_cast<JNIEnv*>(0x40);
  JVMPI_CallFrame other_line[] = {{6, FakeMethodId(0x1000)}};
  JVMPI_CallFrame other_method[] = {{5, FakeMethodId(0x1001)}};
  JVMPI_CallTrace a = {nullptr, 1, one}, same_in_other_env = {some_env, 1, one};
  JVMPI_CallTrace b = {nullptr, 1, other_line}, c = {nullptr, 1, other_method};
  JVMPI_CallTrace longer = {nullptr, 2, two};
  EXPECT(EqCallTrace()(&a, &same_in_other_env));
  EXPECT_EQ(HashCallTrace()(&a), HashCallTrace()(&same_in_other_env));
  EXPECT_FALSE(EqCallTrace()(&a, &b));
  EXPECT_FALSE(EqCallTrace()(&a, &c));
  // Both traces begin with the same frame, so a comparison that looked only at the shared frames
  // would call them equal.
  EXPECT_FALSE(EqCallTrace()(&a, &longer));
  EXPECT_NE(HashCallTrace()(&a), HashCallTrace()(&longer));
}

// Examples: 100 x 10 x 8 is 8000 and stands, 10 x 10 x 1 is 100 and rises to 3000, 1000 x 3600 x 8
// is 28,800,000 and drops to 300,000. A rate of zero or less builds nothing.
TEST_CASE("the ring's capacity follows rate x duration x contexts within 3,000..300,000") {
  ProfileMonitor monitor(nullptr, 64);
  struct Case {
    int rate, duration, contexts;
    bool built;
    uint32_t capacity;
  } cases[] = {
      {100, 10, 8, true, 8000},
      {10, 10, 1, true, 3000},
      {1000, 3600, 8, true, 300000},
      {3001, 1, 1, true, 3001},
      {50000, 50000, 1, true, 300000},  // 2.5e9: negative as a signed number, so large
      {65536, 65536, 1, true, 3000},    // wraps to 0
      {0, 10, 8, false, 0},
      {-100, 10, 8, false, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.rate);
    // Starts each case without storage, so that the capacity of 0 expected for a refused rate
    // isn't hidden by the ring of the case before.
    monitor.DestroyStacks();
    EXPECT_EQ(monitor.BuildStorage(c.rate, c.duration, c.contexts, nullptr), c.built);
    EXPECT_EQ(monitor.capacity(), c.capacity);
  }
  EXPECT_FALSE(monitor.Initialize(0, 10, nullptr));
  REQUIRE(monitor.Initialize(200, 30, nullptr));
  // 1,000,000 microseconds / 200 ticks per second is 5000. The 30 seconds in nanoseconds no longer
  // fit in 32 bits.
  EXPECT_EQ(monitor.interval_usec(), 5000);
  EXPECT_EQ(monitor.duration_nanos(), 30000000000);
}

TEST_CASE("the ring keeps the newest traces once it wrapped, in ring order") {
  ProfileMonitor monitor(nullptr, 8);
  NumberingCopier copier;
  ProfilerOptions options = {};
  options.trace_copier = &copier;
  // 1 x 1 x 1 is raised to the minimum of 3000 slots, the smallest ring there is to wrap.
  REQUIRE(monitor.BuildStorage(1, 1, 1, &options));
  REQUIRE_EQ(monitor.capacity(), 3000u);
  TickOffJvm(&monitor, 3005);
  // The tick count runs on past the capacity, while the filled count stops at it.
  EXPECT_EQ(monitor.total_ticks(), 3005u);
  EXPECT_EQ(monitor.filled(), 3000u);
  EXPECT_EQ(copier.max_frames_seen.load(), 8);
  // Traces are numbered from 0. Ticks 0..2999 fill the slots in order and ticks 3000..3004
  // overwrite slots 0..4, so slot 4 holds 3004 while slot 5 still holds 5.
  struct Case {
    uint32_t slot;
    int number;
  } cases[] = {{0, 3000}, {4, 3004}, {5, 5}, {2999, 2999}};
  for (const Case& c : cases) {
    REQUIRE_EQ(monitor.slot(c.slot).num_frames, 1);
    EXPECT_EQ(monitor.slot(c.slot).frames[0].lineno, c.number);
  }
  // Clearing keeps the storage and empties it.
  monitor.CleanStacks();
  EXPECT_EQ(monitor.capacity(), 3000u);
  EXPECT_EQ(monitor.filled(), 0u);
  EXPECT_EQ(monitor.total_ticks(), 0u);
  EXPECT_EQ(monitor.slot(0).num_frames, 0);
}

TEST_CASE("a native trace keeps its innermost max_frames_ frames; a filter drops ticks") {
  ProfileMonitor monitor(nullptr, 3);
  int keep = 1;
  ProfilerOptions options = {};
  // A result of 0 drops the tick, 1 keeps it. The filter reads `keep` through its argument at each
  // tick, so the test can switch it without building the ring again.
  options.sample_filter = [](void* arg, void*) { return *static_cast<int*>(arg); };
  options.sample_filter_arg = &keep;
  REQUIRE(monitor.BuildStorage(1, 1, 1, &options));
  // No trace copier is set, so this tick records native frames, cut at the limit of 3 given to the
  // constructor.
  TickOffJvm(&monitor, 1);
  REQUIRE_EQ(monitor.filled(), 1u);
  REQUIRE_EQ(monitor.slot(0).num_frames, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(monitor.slot(0).frames[i].lineno, vornel::javaprofiler::kNativeFrameLineNumber);
    EXPECT(monitor.slot(0).frames[i].method_id != nullptr);
  }
  EXPECT(monitor.slot(0).env_id == nullptr);
  keep = 0;
  TickOffJvm(&monitor, 4);
  // Dropped ticks still count: 1 kept + 4 filtered make 5 ticks, with one slot filled.
  EXPECT_EQ(monitor.total_ticks(), 5u);
  EXPECT_EQ(monitor.filled(), 1u);
}

TEST_CASE("concurrent ticks fill the ring exactly; DestroyStacks waits for a tick in flight") {
  ProfileMonitor monitor(nullptr, 4);
  NumberingCopier copier;
  ProfilerOptions options = {};
  options.trace_copier = &copier;
  REQUIRE(monitor.BuildStorage(1, 1, 1, &options));
  std::vector<std::thread> tickers;
  for (int t = 0; t < 4; ++t) tickers.emplace_back([&] {
    // 4 threads x 2000 ticks are 8000, so the 3000 slots are gone round more than twice while the
    // threads compete for them.
    for (int i = 0; i < 2000; ++i) TickFrom(8, &monitor);
  });
  for (std::thread& t : tickers) t.join();
  EXPECT_EQ(monitor.filled(), 3000u);
  EXPECT_EQ(monitor.total_ticks(), 8000u);
  // Which numbers survive depends on scheduling, so only their being distinct is checked: a
  // repeated number would mean one trace in two slots.
  std::set<int> numbers;
  for (uint32_t i = 0; i < 3000; ++i) numbers.insert(monitor.slot(i).frames[0].lineno);
  EXPECT_EQ(numbers.size(), 3000u);

  // A copier that holds its tick inside the storage until told to go on.
  class HoldingCopier : public TraceCopier {
   public:
    // Writes to the destination only after `go`, so a DestroyStacks that didn't wait would have
    // freed the memory written here.
    void CopyTrace(JVMPI_CallTrace* destination, JVMPI_CallTrace*, int) override {
      inside.Notify();
      go.WaitForNotification();
      destination->num_frames = 1;
      destination->frames[0] = {7, FakeMethodId(7)};
    }
    core::Notification inside, go;
  } holding;
  // The monitor reads the copier through the options it was built with, so the change takes effect
  // without another BuildStorage.
  options.trace_copier = &holding;
  std::thread ticker([&] { TickFrom(8, &monitor); });
  // The destroyer may start only once the tick is inside; otherwise DestroyStacks could finish
  // first and the tick would not reach the copier.
  holding.inside.WaitForNotification();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    monitor.DestroyStacks();
    destroyed = true;
  });
  // Gives the destroyer 100 ms to reach its wait. A slow machine can't fail the check below, since
  // DestroyStacks must not return before `go`.
  usleep(100000);
  EXPECT_FALSE(destroyed.load());
  holding.go.Notify();
  ticker.join();
  destroyer.join();
  EXPECT_EQ(monitor.capacity(), 0u);
  // Later ticks store nothing.
  TickOffJvm(&monitor, 1);
  EXPECT_EQ(monitor.filled(), 0u);
}

TEST_CASE("a tick that wraps onto a slot another tick still writes leaves it to that tick") {
  ProfileMonitor monitor(nullptr, 4);
  // The first tick writes slot 0 and stays inside until told to go on; the others number theirs.
  class FirstHoldsCopier : public TraceCopier {
   public:
    void CopyTrace(JVMPI_CallTrace* destination, JVMPI_CallTrace*, int) override {
      // Call 0 is the holder's. It writes its frame before it waits, with -7 as a line that no
      // other call produces, so an overwrite would show.
      const int n = calls.fetch_add(1);
      destination->num_frames = 1;
      destination->frames[0] = {n == 0 ? -7 : n, FakeMethodId(n == 0 ? 7 : n)};
      if (n == 0) {
        inside.Notify();
        go.WaitForNotification();
      }
    }
    std::atomic<int> calls{0};
    core::Notification inside, go;
  } copier;
  ProfilerOptions options = {};
  options.trace_copier = &copier;
  REQUIRE(monitor.BuildStorage(1, 1, 1, &options));
  const uint32_t capacity = monitor.capacity();
  std::thread holder([&] { TickFrom(8, &monitor); });
  copier.inside.WaitForNotification();
  // A whole ring round: slots 1 .. capacity - 1, then slot 0 again while the holder is in it.
  TickOffJvm(&monitor, static_cast<int>(capacity));
  copier.go.Notify();
  holder.join();
  // With 3000 slots, 1 held tick + 3000 others make 3001 ticks. The last one finds slot 0 busy and
  // is dropped before the copier is called, which leaves 1 + 2999 = 3000 calls.
  EXPECT_EQ(monitor.total_ticks(), capacity + 1);
  EXPECT_EQ(monitor.filled(), capacity);
  EXPECT_EQ(copier.calls.load(), static_cast<int>(capacity));
  EXPECT_EQ(monitor.slot(0).num_frames, 1);
  EXPECT_EQ(monitor.slot(0).frames[0].lineno, -7);
  EXPECT_EQ(monitor.slot(1).frames[0].lineno, 1);
}

}  // namespace
}  // namespace vurevured_java_agent
