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

// A holder serves what it took and one refill, nothing more: a record queued during the refill
// waits for the next holder, here its own caller, which takes the free lock itself.
TEST_CASE("A record queued during the holder's refill is run by its own caller") {
  CombinerLock lock;
  std::atomic<int> gate{0};  // raised to n lets the function of step n return
  struct Step {
    int n;
    std::atomic<int>* gate;
    std::atomic<bool> entered{false};
    std::atomic<std::thread::id> ran_on{};
    int64_t operator()() {
      ran_on = std::this_thread::get_id();
      entered = true;
      while (gate->load() < n) sched_yield();
      return 100 + n;
    }
  };
  Step a{1, &gate}, b{2, &gate}, c{3, &gate}, d{4, &gate};
  std::atomic<std::thread::id> caller[4];
  int64_t result[4] = {};
  auto call = [&](int i, Step* step) {
    return std::thread([&, i, step] {
      caller[i] = std::this_thread::get_id();
      result[i] = lock.ExecuteLocked(*step);
    });
  };
  auto wait_until = [](auto&& cond) {
    while (!cond()) sched_yield();
  };
  std::thread ta = call(0, &a);  // takes the free lock and runs a inline
  wait_until([&] { return a.entered.load(); });
  std::thread tb = call(1, &b);  // queues behind a
  wait_until([&] { return lock.HasQueuedRecordsForTesting(); });
  gate = 1;  // a returns; b's record stays queued, so b's caller takes the lock and runs it
  wait_until([&] { return b.entered.load(); });
  std::thread tc = call(2, &c);  // queued while b runs: the holder's refill
  wait_until([&] { return lock.HasQueuedRecordsForTesting(); });
  gate = 2;
  wait_until([&] { return c.entered.load(); });
  std::thread td = call(3, &d);  // queued during the refill: left for the next holder
  wait_until([&] { return lock.HasQueuedRecordsForTesting(); });
  gate = 4;
  for (std::thread* t : {&ta, &tb, &tc, &td}) t->join();
  EXPECT(a.ran_on.load() == caller[0].load());
  EXPECT(b.ran_on.load() == caller[1].load());
  EXPECT(c.ran_on.load() == caller[1].load());  // combined by b's caller
  EXPECT(d.ran_on.load() == caller[3].load());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(result[i], 101 + i);
  EXPECT(!lock.HasQueuedRecordsForTesting());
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
