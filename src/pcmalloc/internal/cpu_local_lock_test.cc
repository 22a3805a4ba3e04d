#include "pcmalloc/internal/cpu_local_lock.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "testing/test.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

// Pins the calling thread to `cpu` when it may run there; false otherwise.
bool PinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
}

// The first CPU this process may run on.
int FirstAllowedCpu() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return 0;
}

TEST_CASE("CpuLocalLock lets one thread at a time into its critical sections") {
  // Spread over the CPUs, and two threads sharing one, as a preempted or moved holder does.
  struct Case {
    bool same_cpu;
  };
  constexpr Case kCases[] = {{false}, {true}};
  constexpr int kThreads = 4;
  constexpr int kRounds = 50000;
  for (const Case& c : kCases) {
    CpuLocalLock lock;
    int64_t counter = 0;  // changed only under the lock
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    const int cpu = FirstAllowedCpu();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        if (c.same_cpu) PinTo(cpu);
        for (int i = 0; i < kRounds; ++i) {
          CpuLocalLockHolder h(&lock);
          if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlap = true;
          ++counter;
          inside.fetch_sub(1, std::memory_order_relaxed);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    CAPTURE(c.same_cpu);
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
    EXPECT_FALSE(lock.IsHeld());
  }
}

TEST_CASE("A CpuLocalLock waiter sleeping past its spins gets the lock once the holder lets go") {
  CpuLocalLock lock;
  lock.Lock();
  std::atomic<bool> released{false};
  std::atomic<bool> waiting{false};
  bool saw_release = false;
  std::thread waiter([&] {
    waiting = true;
    lock.Lock();
    saw_release = released.load();
    lock.Unlock();
  });
  while (!waiting.load()) sched_yield();
  // Long enough for the waiter to spin, yield and sleep before the release.
  usleep(20 * 1000);
  released = true;
  lock.Unlock();
  waiter.join();
  EXPECT(saw_release);
  EXPECT_FALSE(lock.IsHeld());
}

}  // namespace
}  // namespace pcmalloc_internal
}  // namespace pcmalloc
