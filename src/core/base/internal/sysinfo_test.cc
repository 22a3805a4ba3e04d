#include "core/base/internal/sysinfo.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/base/internal/cycleclock.h"
#include "core/base/internal/unscaledcycleclock.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace base_internal {
namespace {

TEST_CASE("System information values are sane") {
  EXPECT_GE(NumCPUs(), 1);
  // Every CPU id the kernel can report has a slot: at least the online and configured counts.
  EXPECT_GE(NumCPUs(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GE(NumCPUs(), static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
  double hz = NominalCPUFrequency();
  EXPECT_GT(hz, 1e8);
  EXPECT_LT(hz, 1e11);
  EXPECT_EQ(UnscaledCycleClock::Frequency(), hz);
  EXPECT_EQ(CycleClock::Frequency(), hz * 0.5);
}

TEST_CASE("The nominal frequency matches the counter's ticks over 50 ms of the monotonic clock") {
  // The process measures with short sleeps (or reads the kernel's figure); a longer window of
  // its own is the reference, read with the same clock and counter pairs.
  const double hz = NominalCPUFrequency();
  const auto [t0, tsc0] = GetTimeTscPair();
  usleep(50000);
  const auto [t1, tsc1] = GetTimeTscPair();
  const double reference = static_cast<double>(tsc1 - tsc0) / (static_cast<double>(t1 - t0) * 1e-9);
  EXPECT_GT(hz, reference * 0.99);
  EXPECT_LT(hz, reference * 1.01);
}

TEST_CASE("Thread ids: the cached id matches gettid and differs between threads") {
  EXPECT_EQ(GetTID(), getpid());  // doctest runs on the main thread
  EXPECT_EQ(GetCachedTID(), GetTID());
  pid_t other = 0, other_cached = 0;
  std::thread([&] {
    other = GetTID();
    other_cached = GetCachedTID();
  }).join();
  EXPECT_NE(other, GetTID());
  EXPECT_EQ(other, other_cached);
}

TEST_CASE("A forked child's cached thread id is its own, from any forking thread") {
  auto child_sees_own_id = [] {
    pid_t parent_cached = GetCachedTID();
    auto r = testing::RunInChild([] { _exit(GetCachedTID() == GetTID() ? 0 : 1); });
    return r.exited && r.exit_status == 0 && GetCachedTID() == parent_cached;
  };
  EXPECT(child_sees_own_id());
  bool from_thread = false;
  std::thread([&] { from_thread = child_sees_own_id(); }).join();
  EXPECT(from_thread);
}

TEST_CASE("The cycle clock is half the time-stamp counter and moves forward") {
  int64_t tsc0 = UnscaledCycleClock::Now();
  int64_t c = CycleClock::Now();
  int64_t tsc1 = UnscaledCycleClock::Now();
  EXPECT_GE(c, tsc0 >> 1);
  EXPECT_LE(c, tsc1 >> 1);
  auto [t0, tsc] = GetTimeTscPair();
  auto [t1, tsc2] = GetTimeTscPair();
  EXPECT_LE(t0, t1);
  EXPECT_LT(tsc, tsc2);
}

TEST_CASE("The frequency file must hold exactly one decimal number") {
  struct Case {
    const char* contents;
    bool ok;
    long value;
  };
  const Case cases[] = {
      {"2100000\n", true, 2100000},
      {"2100000", true, 2100000},
      {"2100000 kHz\n", false, 0},
      {"", false, 0},
      {"\n", false, 0},
      {"2100000\n2200000\n", false, 0},          // more than the number
      {"99999999999999999999\n", false, 0},      // too large for a long
      {"-99999999999999999999", false, 0},
  };
  char path[] = "/tmp/sysinfo_test_XXXXXX";
  int fd = mkstemp(path);
  REQUIRE(fd >= 0);
  close(fd);
  for (const Case& c : cases) {
    CAPTURE(c.contents);
    FILE* f = fopen(path, "w");
    REQUIRE(f != nullptr);
    fputs(c.contents, f);
    fclose(f);
    long value = -1;
    EXPECT_EQ(sysinfo_internal::ReadLongFromFile(path, &value), c.ok);
    if (c.ok) EXPECT_EQ(value, c.value);
  }
  unlink(path);
  long value = 0;
  EXPECT_FALSE(sysinfo_internal::ReadLongFromFile("/nonexistent/tsc_freq_khz", &value));
}

TEST_CASE("The CPU count covers the highest possible CPU id, holes included") {
  struct Case {
    const char* list;
    int count;
  };
  const Case cases[] = {
      {"0-3,8-11\n", 12}, {"0-7\n", 8}, {"0", 1},      {"0,5", 6},    {"2-3,0\n", 4},
      {"", 0},            {"\n", 0},    {"0-", 0},     {"3-1", 0},    {"0-3,", 0},
      {"0-3 \n", 0},      {"a", 0},      {"0-3\n\n", 0}, {"99999999999", 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.list);
    EXPECT_EQ(sysinfo_internal::CpuCountFromList(c.list, strlen(c.list)), c.count);
  }
  char path[] = "/tmp/sysinfo_cpus_XXXXXX";
  int fd = mkstemp(path);
  REQUIRE(fd >= 0);
  REQUIRE(write(fd, "0-3,8-11\n", 9) == 9);
  close(fd);
  EXPECT_EQ(sysinfo_internal::CpuCountFromPossibleFile(path), 12);
  unlink(path);
  // An unreadable list falls back to the configured count.
  EXPECT_EQ(sysinfo_internal::CpuCountFromPossibleFile("/nonexistent/possible"),
            static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
}

}  // namespace
}  // namespace base_internal
}  // namespace core
