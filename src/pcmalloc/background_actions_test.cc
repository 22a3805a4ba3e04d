#include "pcmalloc/background_actions.h"

#include <time.h>

#include <cstdint>
#include <vector>

#include "testing/test.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

// The loop's world on a fake clock: each sleep advances it by `sleep_nanos`; every action
// records the fake second it ran at.
struct FakeBackgroundEnv {
  int64_t now = 0;
  int64_t sleep_nanos = kNanosPerSecond;
  int64_t nap_nanos = kNanosPerSecond / 4;
  bool startup_release = false;
  bool per_cpu_active = true;
  bool shuffle_enabled = true;
  bool dynamic_slab = true;
  uint64_t rate = 1 << 20;
  int checks = 0;
  std::vector<int64_t> reclaims, shuffles, resizes, sharded_plunders, plunders, cache_resizes;
  std::vector<size_t> releases;
  std::vector<int64_t> startup_releases;  // the fake milliseconds they ran at

  int64_t Second() const { return now / kNanosPerSecond; }
  int64_t NowNanos() { return now; }
  void Sleep() { now += sleep_nanos; }
  void Nap() { now += nap_nanos; }
  bool StartupRelease() { return startup_release; }
  bool PerCpuCachesActive() { return per_cpu_active; }
  void CheckPerCpuUsable() { ++checks; }
  void ReclaimIdleCpus() { reclaims.push_back(Second()); }
  bool ShuffleEnabled() { return shuffle_enabled; }
  void ShuffleCpuCaches() { shuffles.push_back(Second()); }
  bool DynamicSlabEnabled() { return dynamic_slab; }
  void ResizeSlabIfNeeded() { resizes.push_back(Second()); }
  void PlunderShardedTransferCaches() { sharded_plunders.push_back(Second()); }
  void PlunderTransferCaches() { plunders.push_back(Second()); }
  void ResizeTransferCaches() { cache_resizes.push_back(Second()); }
  uint64_t ReleaseRate() { return rate; }
  void Release(size_t bytes) { releases.push_back(bytes); }
  void ReleaseFreeBeyond(size_t cushion) {
    EXPECT_EQ(cushion, kStartupCushionBytes);
    startup_releases.push_back(now / 1000000);
  }
};

// Multiples of `step` from `step` up to `last`.
std::vector<int64_t> EverySeconds(int64_t step, int64_t last) {
  std::vector<int64_t> times;
  for (int64_t t = step; t <= last; t += step) times.push_back(t);
  return times;
}

TEST_CASE("Schedule on a one-second pass: each action at its own interval from the start") {
  FakeBackgroundEnv env;
  env.now = 1000 * kNanosPerSecond;  // any starting point
  BackgroundActions<FakeBackgroundEnv> loop(&env);
  for (int pass = 0; pass <= 60; ++pass) loop.Pass();  // passes at 1000 ... 1060 s
  const auto shifted = [](std::vector<int64_t> v) {
    for (int64_t& t : v) t += 1000;
    return v;
  };
  EXPECT(env.reclaims == shifted({30, 60}));
  EXPECT(env.shuffles == shifted(EverySeconds(5, 60)));
  EXPECT(env.resizes == shifted({29, 58}));
  EXPECT(env.plunders == shifted(EverySeconds(5, 60)));
  EXPECT(env.cache_resizes == shifted(EverySeconds(2, 60)));
  EXPECT_EQ(env.sharded_plunders.size(), 61u);
  EXPECT_EQ(env.checks, 61);
}

TEST_CASE("Without per-CPU caches, or with shuffling off, their steps stop and the rest go on") {
  FakeBackgroundEnv env;
  env.per_cpu_active = false;
  BackgroundActions<FakeBackgroundEnv> loop(&env);
  for (int pass = 0; pass <= 60; ++pass) loop.Pass();
  EXPECT(env.reclaims.empty());
  EXPECT(env.shuffles.empty());
  EXPECT(env.resizes.empty());
  EXPECT_EQ(env.checks, 0);
  EXPECT(env.plunders == EverySeconds(5, 60));
  EXPECT(env.cache_resizes == EverySeconds(2, 60));
  EXPECT_EQ(env.releases.size(), 60u);

  FakeBackgroundEnv off;
  off.shuffle_enabled = false;
  BackgroundActions<FakeBackgroundEnv> loop_off(&off);
  for (int pass = 0; pass <= 60; ++pass) loop_off.Pass();
  EXPECT(off.shuffles.empty());
  EXPECT(off.reclaims == std::vector<int64_t>({30, 60}));
  EXPECT(off.resizes == std::vector<int64_t>({29, 58}));
}

TEST_CASE("Each release is the time since the previous pass began times the rate") {
  FakeBackgroundEnv env;
  env.rate = 3000;
  BackgroundActions<FakeBackgroundEnv> loop(&env);
  loop.Pass();  // nothing has elapsed yet
  EXPECT(env.releases.empty());
  loop.Pass();
  loop.Pass();
  EXPECT(env.releases == std::vector<size_t>({3000, 3000}));
  // A pass that took 2.5 s releases for 2.5 s.
  env.sleep_nanos = 2 * kNanosPerSecond + kNanosPerSecond / 2;
  loop.Pass();
  env.sleep_nanos = kNanosPerSecond;
  loop.Pass();
  EXPECT_EQ(env.releases.back(), 7500u);
  // A rate of 0 releases nothing and accumulates nothing; the new rate applies at once.
  env.rate = 0;
  for (int i = 0; i < 5; ++i) loop.Pass();
  EXPECT_EQ(env.releases.size(), 4u);
  env.rate = 1000;
  loop.Pass();
  EXPECT_EQ(env.releases.size(), 5u);
  EXPECT_EQ(env.releases.back(), 1000u);
}

TEST_CASE("Start-up: quarter-second passes release the free memory for 10 s, then the pace") {
  FakeBackgroundEnv env;
  env.startup_release = true;
  env.now = 500 * kNanosPerSecond;
  BackgroundActions<FakeBackgroundEnv> loop(&env);
  while (env.now < 520 * kNanosPerSecond) loop.Pass();
  // Every pass of the first 10 s releases beyond the cushion, 250 ms apart; none after.
  std::vector<int64_t> expected;
  for (int64_t ms = 500000; ms < 510000; ms += 250) expected.push_back(ms);
  EXPECT(env.startup_releases == expected);
  // The paced release goes on meanwhile, for the quarter second each pass took...
  REQUIRE_GT(env.releases.size(), 40u);
  EXPECT_EQ(env.releases[0], size_t{1} << 18);
  // ... and a whole second apart afterwards; the other actions keep their schedule.
  EXPECT_EQ(env.releases.back(), size_t{1} << 20);
  EXPECT(env.cache_resizes == std::vector<int64_t>({502, 504, 506, 508, 510, 512, 514, 516, 518}));
  EXPECT(env.plunders == std::vector<int64_t>({505, 510, 515}));

  // Off (the paced release switched off, in the process's loop): one-second passes from the start.
  FakeBackgroundEnv off;
  BackgroundActions<FakeBackgroundEnv> loop_off(&off);
  for (int pass = 0; pass < 12; ++pass) loop_off.Pass();
  EXPECT(off.startup_releases.empty());
  EXPECT_EQ(off.now, 12 * kNanosPerSecond);
}

TEST_CASE("The process's loop measures time on the monotonic clock") {
  // A wall-clock reading (nanoseconds since 1970) would lie far outside these bounds; stepping
  // the wall clock therefore cannot move the loop's intervals or release amounts.
  StaticBackgroundEnv env;
  timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  const int64_t t = env.NowNanos();
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(t, before.tv_sec * kNanosPerSecond + before.tv_nsec);
  EXPECT_LE(t, after.tv_sec * kNanosPerSecond + after.tv_nsec);
}

}  // namespace
}  // namespace pcmalloc_internal
}  // namespace pcmalloc
