#include "core/time/clock.h"

#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/base/internal/platform_hooks.h"
#include "core/time/internal/wall_clock.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace {

// A scripted counter and kernel clock: the counter advances by one cycle per read, so that
// bracketed kernel reads look fast, unless a test moves it.
struct ScriptedSource {
  static inline uint64_t cycles = 1'000'000;
  static inline uint64_t kernel_ns = 0;
  static inline int kernel_reads = 0;
  static uint64_t Cycles() { return cycles++; }
  static uint64_t KernelNanos() {
    ++kernel_reads;
    return kernel_ns;
  }
  // Moves both clocks forward together: one cycle per nanosecond.
  static void Advance(uint64_t ns) {
    cycles += ns;
    kernel_ns += ns;
  }
};

TEST_CASE("Wall clock starts on kernel time, calibrates, then interpolates without the kernel") {
  time_internal::WallClock<ScriptedSource> clock;
  ScriptedSource::kernel_ns = 1'700'000'000'000'000'000;

  // The first call and calls within 500 ms of it are kernel readings.
  EXPECT_EQ(clock.GetCurrentTimeNanos(), static_cast<int64_t>(ScriptedSource::kernel_ns));
  ScriptedSource::Advance(100'000'000);
  EXPECT_EQ(clock.GetCurrentTimeNanos(), static_cast<int64_t>(ScriptedSource::kernel_ns));
  EXPECT_EQ(clock.cycles_until_resample(), 0u);

  // More than 500 ms later the slope is fitted and interpolation is enabled.
  ScriptedSource::Advance(600'000'000);
  EXPECT_EQ(clock.GetCurrentTimeNanos(), static_cast<int64_t>(ScriptedSource::kernel_ns));
  REQUIRE_GT(clock.cycles_until_resample(), 1'000'000'000u);

  // Within the interval: no kernel read, and the estimate follows the counter.
  const int reads = ScriptedSource::kernel_reads;
  for (int i = 0; i < 100; ++i) {
    ScriptedSource::Advance(1'000'000);
    const int64_t t = clock.GetCurrentTimeNanos();
    EXPECT_LE(std::llabs(t - static_cast<int64_t>(ScriptedSource::kernel_ns)), 1'000);
  }
  EXPECT_EQ(ScriptedSource::kernel_reads, reads);

  // A counter behind the line's base (another thread moved it) goes to the kernel instead of
  // interpolating a huge delta.
  ScriptedSource::cycles -= 500'000'000;
  const int64_t t = clock.GetCurrentTimeNanos();
  EXPECT_GT(ScriptedSource::kernel_reads, reads);
  EXPECT_EQ(t, static_cast<int64_t>(ScriptedSource::kernel_ns));
}

TEST_CASE("Wall clock drops back to kernel readings after a long gap or a backward kernel step") {
  time_internal::WallClock<ScriptedSource> clock;
  ScriptedSource::kernel_ns = 1'800'000'000'000'000'000;
  clock.GetCurrentTimeNanos();
  ScriptedSource::Advance(600'000'000);
  clock.GetCurrentTimeNanos();
  REQUIRE_GT(clock.cycles_until_resample(), 0u);

  // Past the interpolation interval with a gap over 5 s: reset.
  ScriptedSource::Advance(6'000'000'000);
  EXPECT_EQ(clock.GetCurrentTimeNanos(), static_cast<int64_t>(ScriptedSource::kernel_ns));
  EXPECT_EQ(clock.cycles_until_resample(), 0u);

  ScriptedSource::Advance(600'000'000);
  clock.GetCurrentTimeNanos();
  REQUIRE_GT(clock.cycles_until_resample(), 0u);
  // The kernel clock steps back by an hour at the next sample.
  ScriptedSource::cycles += 3'000'000'000;
  ScriptedSource::kernel_ns -= 3'600'000'000'000;
  EXPECT_EQ(clock.GetCurrentTimeNanos(), static_cast<int64_t>(ScriptedSource::kernel_ns));
  EXPECT_EQ(clock.cycles_until_resample(), 0u);
}

TEST_CASE("Wall clock corrects a drifting counter and stays near the kernel clock") {
  time_internal::WallClock<ScriptedSource> clock;
  ScriptedSource::kernel_ns = 1'900'000'000'000'000'000;
  clock.GetCurrentTimeNanos();
  // The counter runs at 3 cycles per 2 ns; at each resample the kernel is sampled again.
  int64_t worst = 0;
  for (int i = 0; i < 20'000; ++i) {
    ScriptedSource::cycles += 1'500'000;
    ScriptedSource::kernel_ns += 1'000'000;
    const int64_t error = clock.GetCurrentTimeNanos() - static_cast<int64_t>(ScriptedSource::kernel_ns);
    if (i > 1'000 && std::llabs(error) > worst) worst = std::llabs(error);
  }
  EXPECT_LT(worst, 100'000);
  EXPECT_GT(clock.cycles_until_resample(), 0u);
}

TEST_CASE("Now stays within a millisecond of the kernel real-time clock") {
  auto realtime_ns = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  // Calibrate: a sample, then another more than 500 ms later.
  GetCurrentTimeNanos();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  GetCurrentTimeNanos();
  std::atomic<int64_t> worst_ns{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        const int64_t before = realtime_ns();
        const int64_t now = ToUnixNanos(Now());
        const int64_t after = realtime_ns();
        const int64_t error = now < before ? before - now : now > after ? now - after : 0;
        int64_t seen = worst_ns.load();
        while (error > seen && !worst_ns.compare_exchange_weak(seen, error)) {
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LT(worst_ns.load(), 1'000'000);
}

// In a child: the test installs a signal handler and an interval timer.
TEST_CASE("CoreInternalSleepFor sleeps the whole duration across interrupting signals") {
  const testing::ChildResult result = testing::RunInChild([] {
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: nanosleep returns EINTR
    itimerval every_5ms = {{0, 5'000}, {0, 5'000}};
    setitimer(ITIMER_REAL, &every_5ms, nullptr);
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    CoreInternalSleepFor(Milliseconds(60));
    clock_gettime(CLOCK_MONOTONIC, &end);
    const int64_t slept_ns = (end.tv_sec - start.tv_sec) * 1'000'000'000 +
                             (end.tv_nsec - start.tv_nsec);
    _exit(slept_ns >= 60'000'000 ? 0 : 1);
  });
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
}

TEST_CASE("CoreInternalSleepFor returns at once for non-positive durations") {
  // A negative duration mistaken for a large one would sleep for seconds or forever; the bound
  // leaves room for a loaded machine descheduling the thread.
  for (const Duration d : {ZeroDuration(), Seconds(-5), -InfiniteDuration()}) {
    const int64_t before = GetCurrentTimeNanos();
    CoreInternalSleepFor(d);
    EXPECT_LT(GetCurrentTimeNanos() - before, 1'000'000'000);
  }
}

}  // namespace
}  // namespace core
