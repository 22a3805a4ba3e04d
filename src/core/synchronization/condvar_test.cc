/*
 * Exercises CondVar together with Mutex through real threads, checking the raw words of both as
 * well as the visible results. Waiter threads publish the address of their queue record while
 * holding the mutex, and the test thread polls until that record is the head of the condition
 * variable's list. Only then does it signal, because a signal sent with nobody queued would be
 * lost. Most shared test state is guarded by the mutex, while atomics carry what is read without
 * it.
 */
#include "core/synchronization/condvar.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/synchronization/internal/mutex_internal.h"
#include "core/synchronization/internal/sync_test_util.h"
#include "core/time/clock.h"
#include "testing/test.h"

namespace core {
namespace {

using synchronization_internal::kClockSlack;
using synchronization_internal::CurrentPerThreadSynch;
using synchronization_internal::kMuReader;
using synchronization_internal::WaitUntil;
using synchronization_internal::kMuWait;
using synchronization_internal::kMuWriter;

// The record of the last waiter queued on `cv`, or 0.
intptr_t CvHead(const CondVar& cv) { return cv.WordForTesting() & ~intptr_t{3}; }

// Gives the calling thread's record address in the form CvHead returns, so the two can be compared
// directly.
intptr_t MyRecord() { return reinterpret_cast<intptr_t>(CurrentPerThreadSynch()); }

TEST_CASE("Signal and SignalAll without waiters change nothing") {
  CondVar cv;
  cv.Signal();
  cv.SignalAll();
  EXPECT_EQ(cv.WordForTesting(), 0);
}

TEST_CASE("The oldest condition-variable waiter is woken first") {
  Mutex mu;
  CondVar cv;
  std::string woken;  // under mu
  int pending = 0;    // signals not yet consumed, under mu
  // The record is stored before Wait queues it, so a non-zero value only shows that the thread
  // holds or held the mutex. The polls below therefore also compare it with the list head.
  auto waiter = [&](char name, std::atomic<intptr_t>* record) {
    MutexLock l(&mu);
    record->store(MyRecord());
    while (pending == 0) cv.Wait(&mu);
    --pending;
    woken += name;
  };
  std::atomic<intptr_t> first{0};
  std::atomic<intptr_t> second{0};
  std::thread a(waiter, 'a', &first);
  WaitUntil([&] { return first.load() != 0 && CvHead(cv) == first.load(); });
  std::thread b(waiter, 'b', &second);
  // New waiters become the head, so seeing the second record there proves that b queued after a,
  // which leaves a as the oldest.
  WaitUntil([&] { return second.load() != 0 && CvHead(cv) == second.load(); });

  {
    MutexLock l(&mu);
    ++pending;
    cv.Signal();
  }
  // The first wake-up must be consumed before the second signal goes out. Otherwise both threads
  // could be runnable at once, and the order of the letters would depend on who got the mutex.
  WaitUntil([&] {
    MutexLock l(&mu);
    return !woken.empty();
  });
  {
    MutexLock l(&mu);
    EXPECT_EQ(woken, "a");
    ++pending;
    cv.Signal();
  }
  a.join();
  b.join();
  EXPECT_EQ(woken, "ab");
  EXPECT_EQ(cv.WordForTesting(), 0);
}

TEST_CASE("A waiter signalled under the mutex moves to the mutex queue until it is released") {
  Mutex mu;
  CondVar cv;
  bool signalled = false;
  std::atomic<bool> returned{false};
  std::atomic<intptr_t> record{0};
  std::thread waiter([&] {
    MutexLock l(&mu);
    record.store(MyRecord());
    while (!signalled) cv.Wait(&mu);
    returned.store(true);
  });
  WaitUntil([&] { return record.load() != 0 && CvHead(cv) == record.load(); });
  mu.Lock();
  signalled = true;
  cv.Signal();
  EXPECT_EQ(cv.WordForTesting(), 0);
  // Now queued on the mutex, not runnable.
  EXPECT_EQ(mu.WordForTesting() & (kMuWait | kMuWriter), kMuWait | kMuWriter);
  // Clearing the low eight flag bits leaves the record address held in the mutex word, which must
  // be the waiter that just left the condition variable's list.
  EXPECT_EQ(mu.WordForTesting() & ~intptr_t{0xff}, record.load());
  // Gives a wrongly woken waiter time to run and set the flag before it is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  mu.Unlock();
  waiter.join();
  EXPECT(returned.load());
  EXPECT_EQ(mu.WordForTesting(), 0);
}

TEST_CASE("SignalAll wakes every waiter; a shared waiter gets the lock back shared") {
  constexpr int kWaiters = 5;
  Mutex mu;
  CondVar cv;
  bool go = false;
  std::atomic<int> waiting{0};
  std::atomic<int> shared_ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      ReaderMutexLock l(&mu);
      waiting.fetch_add(1);
      while (!go) cv.Wait(&mu);
      // Each thread looks at the word while it still holds the lock. The reader bit without the
      // writer bit shows that Wait reacquired in shared mode.
      if ((mu.WordForTesting() & (kMuReader | kMuWriter)) == kMuReader) shared_ok.fetch_add(1);
    });
  }
  // The exclusive lock is granted only when no reader holds the mutex. A count of five seen under
  // it means that all five threads have released it inside Wait and so are already queued.
  WaitUntil([&] {
    MutexLock l(&mu);
    return waiting.load() == kWaiters;
  });
  {
    MutexLock l(&mu);
    go = true;
  }
  cv.SignalAll();
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared_ok.load(), kWaiters);
  EXPECT_EQ(cv.WordForTesting(), 0);
  EXPECT_EQ(mu.WordForTesting(), 0);
}

TEST_CASE("Timed condition-variable waits expire with the mutex held again") {
  Mutex mu;
  CondVar cv;
  const Duration kTimeout = Milliseconds(30);
  MutexLock l(&mu);
  Time start = Now();
  EXPECT(cv.WaitWithTimeout(&mu, kTimeout));
  EXPECT_GE(Now() - start, kTimeout - kClockSlack);
  mu.AssertHeld();
  start = Now();
  EXPECT(cv.WaitWithDeadline(&mu, start + kTimeout));
  EXPECT_GE(Now() - start, kTimeout - kClockSlack);
  // Limits that have already passed must also report a time-out, and must leave no record behind
  // in the list.
  EXPECT(cv.WaitWithTimeout(&mu, -Seconds(1)));
  EXPECT(cv.WaitWithDeadline(&mu, UnixEpoch()));
  EXPECT_EQ(cv.WordForTesting(), 0);
}

TEST_CASE("A timed condition-variable wait that is signalled reports no time-out") {
  Mutex mu;
  CondVar cv;
  bool done = false;
  std::atomic<intptr_t> record{0};
  std::atomic<bool> timed_out{true};
  std::thread waiter([&] {
    MutexLock l(&mu);
    record.store(MyRecord());
    // The flag starts as true, so reading false at the end proves that the wait itself returned
    // false.
    timed_out.store(cv.WaitWithTimeout(&mu, Seconds(60)));
    EXPECT(done);
  });
  WaitUntil([&] { return record.load() != 0 && CvHead(cv) == record.load(); });
  {
    MutexLock l(&mu);
    done = true;
    cv.Signal();
  }
  waiter.join();
  EXPECT_FALSE(timed_out.load());
}

TEST_CASE("Condition-variable ping-pong between two threads under load") {
  constexpr int kRounds = 20000;
  Mutex mu;
  CondVar cv;
  int turn = 0;  // even: ping's turn
  std::thread pong([&] {
    for (int i = 0; i < kRounds; ++i) {
      MutexLock l(&mu);
      while (turn % 2 == 0) cv.Wait(&mu);
      ++turn;
      cv.Signal();
    }
  });
  // This thread moves on even turns and pong on odd ones. Each adds 20000, so the final count is
  // 40000, and a lost signal would show up as a hang or be hidden only by a timed wait.
  for (int i = 0; i < kRounds; ++i) {
    MutexLock l(&mu);
    while (turn % 2 != 0) {
      // Timed waits mixed in: they are woken directly instead of being moved to the mutex.
      if (i % 3 == 0) {
        // The result is ignored because the loop re-checks the turn whether the wait was signalled
        // or expired.
        cv.WaitWithTimeout(&mu, Milliseconds(5));
      } else {
        cv.Wait(&mu);
      }
    }
    ++turn;
    cv.Signal();
  }
  pong.join();
  EXPECT_EQ(turn, 2 * kRounds);
}

}  // namespace
}  // namespace core
