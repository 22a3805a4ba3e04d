#include "core/base/internal/sysinfo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
  // The process measures over short windows (or reads the kernel's figure); a longer window of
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

// The thread sanitizer holds a signal back until its thread leaves the call it waits in, which
// here is the wait itself.
#if !defined(__SANITIZE_THREAD__)
// The count a signal handler makes while its thread is inside the first count of the same cache.
struct InterruptedCount {
  std::atomic<int> cache{0};
  std::string fifo;
  std::string list;  // a regular file listing 12 CPUs
  std::atomic<int> handler_count{0};
};
InterruptedCount* interrupted_count = nullptr;

void CountInHandler(int) {
  interrupted_count->handler_count.store(
      sysinfo_internal::CachedCpuCount(&interrupted_count->cache, interrupted_count->list.c_str()));
}

TEST_CASE("A signal handler counts the CPUs while its thread's first count waits") {
  // The first count reads a FIFO and waits there; the handler's count must not wait for it.
  auto* state = new InterruptedCount;  // left behind if the handler never returns
  interrupted_count = state;
  char dir[] = "/tmp/sysinfo_count_XXXXXX";
  REQUIRE(mkdtemp(dir) != nullptr);
  state->fifo = std::string(dir) + "/possible";
  state->list = std::string(dir) + "/list";
  REQUIRE(mkfifo(state->fifo.c_str(), 0600) == 0);
  {
    FILE* f = fopen(state->list.c_str(), "w");
    REQUIRE(f != nullptr);
    fputs("0-11\n", f);
    fclose(f);
  }
  struct sigaction action = {}, old = {};
  action.sa_handler = CountInHandler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  REQUIRE(sigaction(SIGUSR2, &action, &old) == 0);
  std::atomic<int> first_count{0};
  std::thread counter(
      [&] { first_count.store(sysinfo_internal::CachedCpuCount(&state->cache, state->fifo.c_str())); });
  // A writer's open succeeds once the counter has the FIFO open for reading (or waits to).
  int writer = -1;
  while ((writer = open(state->fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
    REQUIRE(errno == ENXIO);
    std::this_thread::yield();
  }
  pthread_kill(counter.native_handle(), SIGUSR2);
  // Only a handler that waits for the first count takes this long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (state->handler_count.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (state->handler_count.load() == 0) {
    counter.detach();
    FAIL_TEST("the handler's count waited for the interrupted one");
  }
  EXPECT_EQ(state->handler_count.load(), 12);
  EXPECT_EQ(first_count.load(), 0);  // still reading the FIFO
  REQUIRE(write(writer, "0-3\n", 4) == 4);
  close(writer);
  counter.join();
  EXPECT_EQ(first_count.load(), 4);
  sigaction(SIGUSR2, &old, nullptr);
  unlink(state->fifo.c_str());
  unlink(state->list.c_str());
  rmdir(dir);
  interrupted_count = nullptr;
  delete state;
}
#endif

}  // namespace
}  // namespace base_internal
}  // namespace core
