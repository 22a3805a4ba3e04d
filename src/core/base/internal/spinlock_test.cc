#include "core/base/internal/spinlock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/base/attributes.h"
#include "core/base/internal/call_once.h"
#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/spinlock_wait.h"
#include "core/base/internal/thread_identity.h"
#include "testing/test.h"

// Counting versions of the platform hooks for this test binary; they sleep and wake like the
// defaults.
namespace {
std::atomic<int> delay_calls{0};
std::atomic<int> wake_calls{0};
std::atomic<int> wake_all_calls{0};
}  // namespace

extern "C" void CoreInternalSpinLockDelay(std::atomic<uint32_t>* w, uint32_t value, int,
                                          core::base_internal::SchedulingMode) {
  delay_calls.fetch_add(1);
  syscall(SYS_futex, w, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

extern "C" void CoreInternalSpinLockWake(std::atomic<uint32_t>* w, bool all) {
  wake_calls.fetch_add(1);
  if (all) wake_all_calls.fetch_add(1);
  syscall(SYS_futex, w, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, all ? INT32_MAX : 1, nullptr, nullptr,
          0);
}

namespace core {
namespace base_internal {
namespace {

std::atomic<int> profile_calls{0};
std::atomic<int64_t> last_profiled_wait{0};
void CountingProfiler(const void*, int64_t wait_cycles) {
  profile_calls.fetch_add(1);
  last_profiled_wait.store(wait_cycles);
}

struct HookCounts {
  int delay = delay_calls.load();
  int wake = wake_calls.load();
  int profile = profile_calls.load();
};

// Whether the calling thread has a thread identity (earlier tests may have given the main thread
// one; a new std::thread has none until something creates it).
bool HasIdentity() { return CurrentThreadIdentityIfPresent() != nullptr; }

TEST_CASE("Uncontended spin locks leave only the cooperative bit and call no hook") {
  RegisterSpinLockProfiler(CountingProfiler);
  static SpinLock static_lock;  // zero word, no constructor needed
  CORE_CONST_INIT static SpinLock static_coop(kCooperativeAndKernel);
  SpinLock coop(kCooperativeAndKernel);
  SpinLock kernel(kKernelOnly);
  struct Case {
    SpinLock* lock;
    uint32_t idle_word;
  };
  // On a thread of its own: without an identity, bit 2 stays clear.
  std::thread([&] {
    EXPECT_FALSE(HasIdentity());
    for (Case c : {Case{&static_lock, 0}, Case{&static_coop, 2}, Case{&coop, 2},
                   Case{&kernel, 0}}) {
      HookCounts before;
      EXPECT_EQ(c.lock->LockWordForTesting(), c.idle_word);
      c.lock->Lock();
      EXPECT_EQ(c.lock->LockWordForTesting(), c.idle_word | 1);
      EXPECT_FALSE(c.lock->TryLock());
      c.lock->Unlock();
      EXPECT_EQ(c.lock->LockWordForTesting(), c.idle_word);
      EXPECT(c.lock->TryLock());
      c.lock->Unlock();
      EXPECT_EQ(delay_calls.load(), before.delay);
      EXPECT_EQ(wake_calls.load(), before.wake);
      EXPECT_EQ(profile_calls.load(), before.profile);
    }
  }).join();
}

TEST_CASE("A non-cooperative holder with an identity disables its rescheduling") {
  std::thread([] {
    ThreadIdentity& identity = *synchronization_internal::CreateThreadIdentity();
    SpinLock kernel(kKernelOnly);
    SpinLock coop(kCooperativeAndKernel);
    kernel.Lock();
    EXPECT_EQ(kernel.LockWordForTesting(), 1u | 4u);
    EXPECT_EQ(identity.scheduling_disabled_depth, 1);
    coop.Lock();  // cooperative locks leave the depth alone
    EXPECT_EQ(coop.LockWordForTesting(), 3u);
    EXPECT_EQ(identity.scheduling_disabled_depth, 1);
    coop.Unlock();
    kernel.Unlock();
    EXPECT_EQ(kernel.LockWordForTesting(), 0u);
    EXPECT_EQ(identity.scheduling_disabled_depth, 0);
  }).join();
}

TEST_CASE("A waiter marks the word, is woken, and reports its own wait at unlock") {
  RegisterSpinLockProfiler(CountingProfiler);
  // The holder runs on a thread of its own: without an identity, bit 2 stays clear.
  std::thread([] {
    EXPECT_FALSE(HasIdentity());
    SpinLock lock;
    lock.Lock();
    HookCounts before;
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
      lock.Lock();
      acquired = true;
      // This thread waited: its wait is in the word and reaches the profiler at unlock.
      uint32_t word = lock.LockWordForTesting();
      EXPECT_NE(word & SpinLock::kWaitTimeMask, 0u);
      EXPECT_NE(word & SpinLock::kWaitTimeMask, SpinLock::kSpinLockSleeper);
      lock.Unlock();
    });
    // Wait until the waiter has marked the word as having a sleeper and gone to sleep.
    while ((lock.LockWordForTesting() & SpinLock::kWaitTimeMask) == 0 ||
           delay_calls.load() == before.delay) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(lock.LockWordForTesting(), 1u | SpinLock::kSpinLockSleeper);
    lock.Unlock();  // bare sleeper mark: wake one, no profile
    waiter.join();
    EXPECT(acquired.load());
    EXPECT_EQ(lock.LockWordForTesting(), 0u);
    EXPECT_GE(wake_calls.load() - before.wake, 1);
    EXPECT_EQ(profile_calls.load() - before.profile, 1);
    EXPECT_GE(last_profiled_wait.load(), int64_t{16} << 4);
  }).join();
}

TEST_CASE("Wait times are encoded in 128-cycle units, never as the bare sleeper mark") {
  struct Case {
    int64_t elapsed;
    uint32_t encoded;
  };
  const Case cases[] = {
      {0, 8},                     // no contention recorded
      {127, 8},
      {128, 16},                  // 1 << 3 would read as the sleeper mark
      {255, 16},
      {256, 16},                  // 2 << 3
      {384, 24},
      {-5, 8},
      {int64_t{1} << 40, 0xFFFFFFF8u},  // saturates at 0x1FFFFFFF << 3
  };
  for (const Case& c : cases) {
    CAPTURE(c.elapsed);
    EXPECT_EQ(SpinLock::EncodeWaitCycles(1000, 1000 + c.elapsed), c.encoded);
  }
  EXPECT_EQ(SpinLock::DecodeWaitCycles(24 | 1 | 2 | 4), 24 << 4);
  EXPECT_EQ(SpinLock::DecodeWaitCycles(0xFFFFFFF8u), int64_t{0xFFFFFFF8u} << 4);
}

TEST_CASE("SpinLockSuggestedDelayNS stays within [d, 2d)") {
  struct Case {
    int loop;
    int low;
  };
  const Case cases[] = {{0, 131072},  {7, 131072},  {8, 262144},   {15, 262144},
                        {16, 524288}, {24, 1048576}, {31, 1048576}, {32, 2097152},
                        {1000, 2097152}, {-1, 2097152}};
  for (const Case& c : cases) {
    for (int i = 0; i < 50; ++i) {
      int d = SpinLockSuggestedDelayNS(c.loop);
      CAPTURE(c.loop);
      EXPECT_GE(d, c.low);
      EXPECT_LT(d, 2 * c.low);
    }
  }
}

TEST_CASE("SpinLockWait takes the first matching row and returns at a done row") {
  std::atomic<uint32_t> word{5};
  const SpinLockWaitTransition trans[] = {{5, 6, false}, {6, 7, true}};
  EXPECT_EQ(SpinLockWait(&word, 2, trans, kKernelOnly), 6u);
  EXPECT_EQ(word.load(), 7u);
}

TEST_CASE("Spin locks exclude each other under many contending threads") {
  constexpr int kThreads = 16;
  constexpr int kIterations = 20000;
  struct Case {
    const char* name;
    SchedulingMode mode;
  };
  for (const Case& c : {Case{"cooperative", kCooperativeAndKernel}, Case{"kernel", kKernelOnly}}) {
    CAPTURE(c.name);
    SpinLock lock(c.mode);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // Read, yield the processor now and then, write: a second thread in the section loses
    // increments.
    volatile int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kIterations; ++i) {
          // Every fourth acquisition goes through TryLock, retried until it succeeds.
          if ((i + t) % 4 == 0) {
            while (!lock.TryLock()) std::this_thread::yield();
          } else {
            lock.Lock();
          }
          if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlaps.fetch_add(1);
          const int64_t seen = counter;
          if (i % 512 == 0) std::this_thread::yield();
          counter = seen + 1;
          inside.fetch_sub(1, std::memory_order_relaxed);
          lock.Unlock();
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, int64_t{kThreads} * kIterations);
  }
}

TEST_CASE("CallOnceImpl runs the function once under 8 threads and wakes all waiters") {
  for (int round = 0; round < 20; ++round) {
    std::atomic<uint32_t> control{0};
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::atomic<int> saw_unfinished{0};
    const int wakes_before = wake_all_calls.load();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        CallOnceImpl(&control, kKernelOnly, [&] {
          runs.fetch_add(1);
          // Hold the word until another thread has marked itself a waiter, so that the wake is
          // owed however the threads are scheduled (bounded, in case none ever arrives).
          for (int i = 0; i < 5000 && control.load() != kOnceWaiter; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          finished = true;
        });
        if (!finished.load()) saw_unfinished.fetch_add(1);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(saw_unfinished.load(), 0);
    EXPECT_EQ(control.load(), kOnceDone);
    if (round == 0) EXPECT_GE(wake_all_calls.load() - wakes_before, 1);
  }
}

TEST_CASE("call_once and LowLevelCallOnce run each flag's function once") {
  static once_flag flag;
  static once_flag low_level_flag;
  int calls = 0;
  for (int i = 0; i < 3; ++i) {
    call_once(flag, [&](int add) { calls += add; }, 1);
    LowLevelCallOnce(&low_level_flag, [&] { calls += 10; });
  }
  EXPECT_EQ(calls, 11);
}

}  // namespace
}  // namespace base_internal
}  // namespace core
