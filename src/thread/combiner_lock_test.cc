#include "thread/combiner_lock.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using thread::internal::CombinerLock;

TEST_CASE("Uncontended: the caller's function runs inline and its result comes back") {
  CombinerLock lock;
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id ran_on;
  auto fn = [&] {
    ran_on = std::this_thread::get_id();
    return int64_t{42};
  };
  EXPECT_EQ(lock.ExecuteLocked(fn), 42);
  EXPECT(ran_on == me);
}

TEST_CASE("Eight threads of 100,000 increments end exact, each caller getting its own result") {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 100000;
  CombinerLock lock;
  int64_t counter = 0;  // guarded by lock
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int64_t> bad_results{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int64_t last = -1;
      for (int i = 0; i < kIncrements; ++i) {
        // The result names the caller and the value it saw: a result handed to the wrong caller
        // or computed twice shows up as a foreign tag or a non-increasing value.
        auto fn = [&] {
          if (inside.fetch_add(1) != 0) overlap = true;
          const int64_t seen = counter++;
          inside.fetch_sub(1);
          return seen * kThreads + t;
        };
        const int64_t r = lock.ExecuteLocked(fn);
        if (r % kThreads != t || r / kThreads <= last) bad_results.fetch_add(1);
        last = r / kThreads;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kIncrements);
  EXPECT(!overlap.load());
  EXPECT_EQ(bad_results.load(), 0);
}

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer does not support threads in a forked child
TEST_CASE("Destroying the lock with a record queued dies") {
  testing::ChildResult r = testing::RunInChild([] {
    alignas(CombinerLock) unsigned char storage[sizeof(CombinerLock)];
    auto* lock = new (storage) CombinerLock;
    // A holder that never returns leaves a queued waiter behind; destroy the lock under it.
    std::atomic<bool> holding{false};
    std::thread holder([&] {
      auto hold = [&] {
        holding = true;
        for (;;) pause();
        return int64_t{0};
      };
      lock->ExecuteLocked(hold);
    });
    while (!holding) sched_yield();
    std::thread waiter([&] {
      auto nothing = [] { return int64_t{0}; };
      lock->ExecuteLocked(nothing);
    });
    usleep(200000);  // the waiter has queued its record
    lock->~CombinerLock();
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check queue_.load(std::memory_order_relaxed) == 0 failed: queue not "
                          "empty"),
            std::string::npos);
}
#endif

}  // namespace
