/*
 * Checks Mutex through its public calls and through its raw word: lock modes, queue order,
 * conditional and timed waits, abort messages and profiling hooks. The ordering tests share one
 * scheme: a thread publishes its per-thread record and then blocks on the mutex, while the main
 * thread holds the lock and waits until the word points to that record. Only then does the main
 * thread start the next waiter or unlock, so the arrival order is fixed without sleeping. Cases
 * that abort or raise a signal run in a child process.
 */
#include "core/synchronization/mutex.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/thread_identity.h"
#include "core/synchronization/condvar.h"
#include "core/synchronization/internal/mutex_internal.h"
#include "core/synchronization/internal/sync_test_util.h"
#include "core/time/clock.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace {

using synchronization_internal::kClockSlack;
using synchronization_internal::kMuHighMask;
using synchronization_internal::kMuReader;
using synchronization_internal::WaitUntil;
using synchronization_internal::kMuWait;
using synchronization_internal::kMuWriter;
using synchronization_internal::kMuWrWait;

// The queue head the mutex word points to, or 0 without waiters.
intptr_t QueueHead(const Mutex& mu) {
  // One read supplies both the flag and the pointer, so they belong to the same moment. The
  // pointer names the waiter at the end of the queue: once A and then B have queued it is B's
  // record, although A is woken first.
  const intptr_t v = mu.WordForTesting();
  return (v & kMuWait) != 0 ? (v & kMuHighMask) : 0;
}

std::string PointerText(const void* p) {
  // Uses %p so that the text can match the address in the abort messages; a 64-bit address takes
  // about 18 characters, and snprintf would cut anything longer than the buffer.
  char buf[32];
  snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

TEST_CASE("Mutex word values of readers and writers") {
  Mutex mu;
  EXPECT_EQ(mu.WordForTesting(), 0);
  mu.ReaderLock();
  mu.ReaderLock();
  // Readers are counted in steps of 0x100 above a low byte of 1: two readers give 0x201, three
  // 0x301, one 0x101. The last unlock clears the low byte too, giving 0.
  EXPECT_EQ(mu.WordForTesting(), 0x201);
  EXPECT_FALSE(mu.TryLock());
  EXPECT(mu.ReaderTryLock());
  EXPECT_EQ(mu.WordForTesting(), 0x301);
  mu.ReaderUnlock();
  mu.ReaderUnlock();
  EXPECT_EQ(mu.WordForTesting(), 0x101);
  mu.ReaderUnlock();
  EXPECT_EQ(mu.WordForTesting(), 0);

  mu.Lock();
  EXPECT_EQ(mu.WordForTesting(), kMuWriter);
  EXPECT_FALSE(mu.TryLock());
  EXPECT_FALSE(mu.ReaderTryLock());
  mu.Unlock();
  EXPECT_EQ(mu.WordForTesting(), 0);
  EXPECT(mu.TryLock());
  mu.Unlock();
  EXPECT_EQ(mu.WordForTesting(), 0);
}

TEST_CASE("A reader arriving while a writer waits for readers queues behind the writer") {
  Mutex mu;
  std::string order;  // appended under mu
  std::atomic<intptr_t> reader_record{0};
  mu.ReaderLock();

  std::thread writer([&] {
    mu.Lock();
    order += 'W';
    mu.Unlock();
  });
  // Both bits must be set: the writer is then in the queue and marked as a waiting writer, which
  // is what turns new readers away although the lock is only read-held.
  WaitUntil([&] { return (mu.WordForTesting() & (kMuWait | kMuWrWait)) == (kMuWait | kMuWrWait); });
  EXPECT_NE(mu.WordForTesting() & kMuReader, 0);
  EXPECT_FALSE(mu.ReaderTryLock());

  std::thread reader([&] {
    // Published before ReaderLock, because the thread cannot report anything once it blocks.
    reader_record.store(
        reinterpret_cast<intptr_t>(synchronization_internal::CurrentPerThreadSynch()));
    mu.ReaderLock();
    order += 'R';
    mu.ReaderUnlock();
  });
  // The word moving on to the reader's record proves that it queued after the writer. Dropping the
  // read lock earlier could let the writer finish first, and the reader would never have to queue.
  WaitUntil([&] { return reader_record.load() != 0 && QueueHead(mu) == reader_record.load(); });
  mu.ReaderUnlock();
  writer.join();
  reader.join();
  EXPECT_EQ(order, "WR");
  EXPECT_EQ(mu.WordForTesting(), 0);
}

TEST_CASE("Waiting writers are woken one at a time in arrival order") {
  Mutex mu;
  std::string order;
  mu.Lock();
  std::vector<std::thread> threads;
  for (char name : std::string("abcd")) {
    // Lives for one iteration only. The thread touches it just once, before mu.Lock, and the wait
    // at the end of the iteration outlasts that access.
    std::atomic<intptr_t> record{0};
    // The name is captured by copy because the loop variable changes while the thread is still
    // blocked.
    threads.emplace_back([&, name] {
      record.store(reinterpret_cast<intptr_t>(synchronization_internal::CurrentPerThreadSynch()));
      mu.Lock();
      order += name;
      mu.Unlock();
    });
    // The test for a non-zero record matters: with an empty queue and a thread that has not
    // started, both sides are 0 and would compare equal.
    WaitUntil([&] { return record.load() != 0 && QueueHead(mu) == record.load(); });
  }
  mu.Unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, "abcd");
  EXPECT_EQ(mu.WordForTesting(), 0);
}

TEST_CASE("A woken writer that finds the lock taken again re-queues at the front") {
  // The main thread wakes A and takes the lock back before A runs; A must then queue ahead of B,
  // which has waited less. When A wins that race instead, the round is repeated. On a machine with
  // few cores, or under ThreadSanitizer, A can win every round: nothing is checked then, and the
  // test says so instead of failing.
  int checked_rounds = 0;
  int rounds = 0;
  // Ends after three rounds in which the re-queue was seen, or after 1000 attempts.
  for (; rounds < 1000 && checked_rounds < 3; ++rounds) {
    Mutex mu;
    std::string order;
    mu.Lock();
    std::atomic<intptr_t> record_a{0};
    std::atomic<intptr_t> record_b{0};
    // The record is passed by pointer since std::thread copies its arguments, and A and B each
    // need their own.
    auto waiter = [&](char name, std::atomic<intptr_t>* record) {
      record->store(reinterpret_cast<intptr_t>(synchronization_internal::CurrentPerThreadSynch()));
      mu.Lock();
      order += name;
      mu.Unlock();
    };
    std::thread a(waiter, 'A', &record_a);
    WaitUntil([&] { return record_a.load() != 0 && QueueHead(mu) == record_a.load(); });
    std::thread b(waiter, 'B', &record_b);
    WaitUntil([&] { return record_b.load() != 0 && QueueHead(mu) == record_b.load(); });

    mu.Unlock();  // wakes A, the first waiter
    mu.Lock();
    // Read while holding mu, which guards the string. An empty string means that A has not had the
    // lock since the unlock above.
    const bool a_ran_first = !order.empty();
    if (!a_ran_first) {
      // A has queued again once it dropped the designated-waker bit and the queue lock.
      WaitUntil([&] {
        return (mu.WordForTesting() & (synchronization_internal::kMuDesignatedWaker |
                                       synchronization_internal::kMuQueueLock)) == 0;
      });
      // The word still points to B, the end of the queue, so A went in ahead of it. Had A queued
      // as a new arrival, its own record would be here.
      EXPECT_EQ(QueueHead(mu), record_b.load());
      ++checked_rounds;
    }
    mu.Unlock();
    a.join();
    b.join();
    if (!a_ran_first) EXPECT_EQ(order, "AB");
  }
  if (checked_rounds == 0) {
    MESSAGE("the woken writer won the race in all ", rounds, " rounds: the re-queue was not seen");
  }
}

TEST_CASE("An unlock while a woken waiter is on its way wakes nobody else") {
  // The main thread wakes A (which becomes the designated waker), takes the lock back before A
  // runs, and releases it again: that release leaves B asleep, since A will do the next waking.
  // When A runs before the checks are done, the round is repeated (on a loaded machine, or under
  // a sanitizer's scheduling, A may win every round).
  constexpr int kRounds = 200;
  int checked_rounds = 0;
  for (int round = 0; round < kRounds && checked_rounds < 3; ++round) {
    Mutex mu;
    std::atomic<bool> a_held{false};
    std::atomic<intptr_t> record_a{0};
    std::atomic<intptr_t> record_b{0};
    mu.Lock();
    auto waiter = [&](std::atomic<intptr_t>* record, std::atomic<bool>* held) {
      record->store(reinterpret_cast<intptr_t>(synchronization_internal::CurrentPerThreadSynch()));
      mu.Lock();
      // Set before the unlock, so while the flag reads false A cannot have begun the release that
      // wakes B.
      if (held != nullptr) held->store(true);
      mu.Unlock();
    };
    std::thread a(waiter, &record_a, &a_held);
    WaitUntil([&] { return record_a.load() != 0 && QueueHead(mu) == record_a.load(); });
    std::thread b(waiter, &record_b, nullptr);
    WaitUntil([&] { return record_b.load() != 0 && QueueHead(mu) == record_b.load(); });
    auto* b_synch = reinterpret_cast<base_internal::PerThreadSynch*>(record_b.load());

    mu.Unlock();  // wakes A
    mu.Lock();
    // Sampled while the main thread holds the lock; the designated-waker bit in it shows that A
    // had been woken but had not yet finished its attempt.
    const intptr_t word = mu.WordForTesting();
    mu.Unlock();
    // Must be sampled before a_held is loaded. If A has still not held the lock at that later
    // load, it cannot have woken B at this earlier moment; in the opposite order A could run in
    // between and spoil the check.
    const bool b_queued = b_synch->state.load() == base_internal::PerThreadSynch::kQueued;
    // Only A, once it has held the lock, may have woken B.
    if (!a_held.load() && (word & synchronization_internal::kMuDesignatedWaker) != 0) {
      EXPECT(b_queued);
      ++checked_rounds;
    }
    a.join();
    b.join();
    EXPECT_EQ(mu.WordForTesting(), 0);
  }
  if (checked_rounds == 0) {
    MESSAGE("woken A ran first in all ", kRounds,
            " rounds: the designated-waker unlock was not seen");
  }
}

TEST_CASE("LockWhen and Await return once another thread makes the condition true") {
  Mutex mu;
  int value = 0;
  bool ready = false;
  std::thread setter([&] {
    // Each pass releases the lock with ready still false, so a waiting main thread must not return
    // on these unlocks. Returning early would show as a value below 3.
    for (int i = 1; i <= 3; ++i) {
      MutexLock l(&mu);
      value = i;
    }
    MutexLock l(&mu);
    ready = true;
  });
  mu.LockWhen(Condition(&ready));
  EXPECT_EQ(value, 3);
  mu.Unlock();
  setter.join();

  bool go = false;
  std::thread flipper([&] {
    MutexLock l(&mu);
    go = true;
  });
  mu.ReaderLock();
  // Await has to give up the read lock while it waits, or the flipper could never get the write
  // lock to set the flag.
  mu.Await(Condition(&go));
  // Got back in the mode it held before.
  EXPECT_EQ(mu.WordForTesting() & (kMuReader | kMuWriter), kMuReader);
  mu.ReaderUnlock();
  flipper.join();
  EXPECT_EQ(mu.WordForTesting(), 0);
}

TEST_CASE("Timed conditional waits give up with the lock held") {
  Mutex mu;
  bool never = false;
  const Duration kTimeout = Milliseconds(30);

  Time start = Now();
  // False reports that the condition did not hold, not that the lock was missed: the lock is held
  // on return, so each of these calls still needs its Unlock.
  EXPECT_FALSE(mu.LockWhenWithTimeout(Condition(&never), kTimeout));
  // The wait may look shorter than 30 ms by at most the slack allowed for the clock.
  EXPECT_GE(Now() - start, kTimeout - kClockSlack);
  mu.AssertHeld();
  EXPECT_FALSE(mu.AwaitWithTimeout(Condition(&never), kTimeout));
  mu.AssertHeld();
  EXPECT_FALSE(mu.AwaitWithDeadline(Condition(&never), Now() + kTimeout));
  mu.Unlock();

  start = Now();
  EXPECT_FALSE(mu.LockWhenWithDeadline(Condition(&never), start + kTimeout));
  EXPECT_GE(Now() - start, kTimeout - kClockSlack);
  mu.Unlock();

  // A true condition needs no waiting, whatever the limit.
  bool yes = true;
  EXPECT(mu.LockWhenWithTimeout(Condition(&yes), -Seconds(1)));
  EXPECT(mu.AwaitWithTimeout(Condition(&yes), ZeroDuration()));
  mu.Unlock();
  EXPECT_EQ(mu.WordForTesting(), 0);
}

TEST_CASE("A waiter that times out while the lock is held gets the lock once it is free") {
  Mutex mu;
  bool never = false;
  std::atomic<bool> returned{false};
  // Starts as true so that the false expected at the end can only come from the wait itself.
  std::atomic<bool> result{true};
  mu.Lock();
  std::thread waiter([&] {
    result.store(mu.LockWhenWithTimeout(Condition(&never), Milliseconds(20)));
    returned.store(true);
    mu.Unlock();
  });
  // Well past the time-out, the waiter still cannot have the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The time-out ended some 80 ms ago, yet the call cannot return without the lock, so a time-out
  // does not bound how long it blocks.
  EXPECT_FALSE(returned.load());
  mu.Unlock();
  waiter.join();
  EXPECT(returned.load());
  EXPECT_FALSE(result.load());
  EXPECT_EQ(mu.WordForTesting(), 0);
}

TEST_CASE("Mixed readers, writers, conditional and timed waits keep the lock's guarantees") {
  constexpr int kThreads = 8;
  constexpr int kIterations = 3000;
  Mutex mu;
  int64_t a = 0;  // a == b whenever mu is free
  int64_t b = 0;
  int64_t phase = 0;  // advanced by the ticker, so that every condition below comes true
  // A plain int, since only write holders change it; the reader count is atomic because several
  // readers may change it at once.
  int writers_inside = 0;
  std::atomic<int> readers_inside{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> stop{false};

  auto writer_step = [&] {
    // Any value but 1 after the increment means that two writers are inside together. The caller
    // must hold mu for writing.
    if (++writers_inside != 1 || readers_inside.load() != 0) failed = true;
    ++a;
    ++b;
    --writers_inside;
  };
  auto even_phase = [&] { return phase % 2 == 0; };
  auto odd_phase = [&] { return phase % 2 != 0; };
  // The conditions are built from the closures' addresses, so the closures must outlive the waits;
  // they do, as the threads are joined in this scope.
  const Condition even(&even_phase, &decltype(even_phase)::operator());
  const Condition odd(&odd_phase, &decltype(odd_phase)::operator());

  std::thread ticker([&] {
    while (!stop.load()) {
      {
        MutexLock l(&mu);
        ++phase;
      }
      // Sleeps outside the inner scope, so the lock is free for the other threads between ticks.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIterations; ++i) {
        // Each thread starts at a different case and runs each of the six 500 times (3000 / 6), so
        // at a given moment the threads tend to mix different kinds of locking.
        switch ((i + t) % 6) {
          case 0:
          case 1: {
            MutexLock l(&mu);
            writer_step();
            break;
          }
          case 2: {
            ReaderMutexLock l(&mu);
            readers_inside.fetch_add(1);
            if (a != b || writers_inside != 0) failed = true;
            readers_inside.fetch_sub(1);
            break;
          }
          case 3: {
            mu.LockWhen(even);
            if (!even_phase()) failed = true;
            writer_step();
            mu.Unlock();
            break;
          }
          case 4: {
            const bool ok = mu.LockWhenWithTimeout(odd, Microseconds(30));
            // The result must agree with the condition as seen under the lock, also when the time
            // limit passed. The lock is held either way, so the write step follows in both
            // outcomes.
            if (ok != odd_phase()) failed = true;
            writer_step();
            mu.Unlock();
            break;
          }
          case 5: {
            if (mu.TryLock()) {
              writer_step();
              mu.Unlock();
            }
            ReaderMutexLock l(&mu);
            // Releases the read lock while waiting and takes it again in read mode. The phase
            // cannot change before the scope ends, since the ticker needs the write lock.
            mu.Await(odd);
            if (!odd_phase() || a != b) failed = true;
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Only after the workers are joined: cases 3 and 5 wait without a limit, and would block for
  // good if the phase stopped advancing.
  stop.store(true);
  ticker.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(a, b);
  EXPECT_EQ(mu.WordForTesting(), 0);
}

TEST_CASE("ReleasableMutexLock unlocks once, at Release or at the end of its scope") {
  Mutex mu;
  {
    ReleasableMutexLock l(&mu);
    EXPECT_EQ(mu.WordForTesting(), kMuWriter);
    l.Release();
    EXPECT_EQ(mu.WordForTesting(), 0);
    mu.Lock();  // held by someone else when the holder goes away
  }
  // A second unlock in the destructor would have released the lock taken just above and left 0
  // here.
  EXPECT_EQ(mu.WordForTesting(), kMuWriter);
  mu.Unlock();
  {
    ReleasableMutexLock l(&mu);
  }
  EXPECT_EQ(mu.WordForTesting(), 0);
}

TEST_CASE("Misuse of a mutex ends the process with its message (child process)") {
  // Static because the bodies are plain function pointers, whose lambdas cannot capture. The
  // expected texts hold this address, so the child must see the mutex at the same place.
  static Mutex mu;
  static bool never = false;
  const std::string where = PointerText(&mu);
  struct Case {
    void (*body)();
    std::string text;
  };
  const Case cases[] = {
      {[] { mu.Await(Condition(&never)); },
       "thread should hold at least a read lock on Mutex " + where + " \n"},
      {[] { mu.AwaitWithTimeout(Condition(&never), Seconds(1)); },
       "thread should hold at least a read lock on Mutex " + where + " \n"},
      {[] { mu.Unlock(); }, "thread should hold at least a read lock on Mutex " + where + " \n"},
      {[] { mu.AssertHeld(); }, "thread should hold write lock on Mutex " + where + " \n"},
      {[] {
         mu.ReaderLock();
         mu.AssertHeld();
       },
       "thread should hold write lock on Mutex " + where + " \n"},
      {[] { mu.AssertReaderHeld(); },
       "thread should hold at least a read lock on Mutex " + where + " \n"},
      {[] {
         ReleasableMutexLock l(&mu);
         l.Release();
         l.Release();
       },
       "Check this->mu_ != nullptr failed: ReleasableMutexLock::Release may only be called "
       "once\n"},
  };
  for (const Case& c : cases) {
    auto r = testing::RunInChild(c.body);
    EXPECT(r.Aborted());
    CAPTURE(r.output);
    // Guards the subtraction below: with output shorter than the text, the unsigned difference
    // would wrap round and substr would throw. Only the tail is compared, so a log prefix may come
    // first.
    REQUIRE_GE(r.output.size(), c.text.size());
    EXPECT_EQ(r.output.substr(r.output.size() - c.text.size()), c.text);
  }
}

TEST_CASE("A fatal signal handler's own waits leave the wait it interrupted intact (child process)") {
  // The failure handler runs on whichever thread the signal found, perhaps one queued on a mutex,
  // and then waits on mutexes and condition variables itself while another thread may wake the
  // interrupted wait.
  auto r = testing::RunInChild(
      [] {
        static Mutex mu;
        static bool ready = false;
        static std::atomic<bool> handler_waited{false};
        static std::atomic<bool> woken{false};
        static base_internal::ThreadIdentity* interrupted = nullptr;
        struct sigaction action = {};
        action.sa_handler = [](int) {
          const int saved_errno = errno;  // this handler returns, unlike a fatal one
          // Saved before the next call so that the thread can get back, at the end of the handler,
          // the identity under which its interrupted wait is queued.
          interrupted = base_internal::CurrentThreadIdentityIfPresent();
          Mutex::InternalAttemptToUseMutexInFatalSignalHandler();
          Mutex own;
          CondVar cv;
          {
            MutexLock l(&own);
            // Nobody signals this variable, so the wait runs into its time-out, exercising both a
            // mutex and a condition variable inside the handler.
            cv.WaitWithTimeout(&own, Milliseconds(1));
          }
          handler_waited.store(true);
          // Keeps the thread in the handler until the main thread has made the condition true and
          // unlocked, so the wake for the interrupted wait arrives while the handler is still
          // running.
          WaitUntil([] { return woken.load(); });
          // Here the handler would end the process; this one lets the thread go on.
          base_internal::SetCurrentThreadIdentity(interrupted,
                                                  synchronization_internal::ReclaimThreadIdentity);
          errno = saved_errno;
        };
        sigaction(SIGUSR1, &action, nullptr);
        std::thread waiter([] {
          mu.LockWhen(Condition(&ready));
          mu.Unlock();
        });
        // There is a single waiter, so a non-empty queue is enough to know that the signal will
        // find it queued.
        WaitUntil([] { return QueueHead(mu) != 0; });
        pthread_kill(waiter.native_handle(), SIGUSR1);
        WaitUntil([] { return handler_waited.load(); });
        {
          MutexLock l(&mu);
          ready = true;
        }
        // Set after the scope above has released mu; setting it earlier could let the handler
        // return before the wake was sent.
        woken.store(true);
        waiter.join();
        // Reached only if the waiter came out of LockWhen, so this line in the output is the proof
        // that its wait survived.
        std::fputs("woken\n", stderr);
      },
      30);
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "woken\n");
}

TEST_CASE("Holding assertions pass for the held modes") {
  Mutex mu;
  mu.Lock();
  mu.AssertHeld();
  // A write lock also satisfies the assertion for readers.
  mu.AssertReaderHeld();
  mu.Unlock();
  mu.ReaderLock();
  mu.AssertReaderHeld();
  mu.ReaderUnlock();
}

// Hooks are process-wide and keep their first registration; this file's test process owns them.
std::atomic<int> lock_profiles{0};
// The results sit at namespace scope because the hooks are lambdas without captures.
std::atomic<const Mutex*> lock_profiled_mutex{nullptr};
std::atomic<int> unlock_profiles{0};
std::atomic<int> unlock_profile_waiters{0};
std::atomic<int> traces{0};
std::atomic<int> second_tracer_calls{0};
std::atomic<int> profiles{0};

TEST_CASE("Contended locking reports to the profiling hooks; the first tracer stays") {
  RegisterMutexLockProfiler([](const Mutex* mu, int64_t cycles) {
    if (cycles > 0) lock_profiles.fetch_add(1);
    lock_profiled_mutex.store(mu);
  });
  RegisterMutexUnlockProfiler([](const Mutex*, int64_t total, int64_t first, int count) {
    if (total >= first && first > 0) unlock_profiles.fetch_add(1);
    unlock_profile_waiters.store(count);
  });
  RegisterMutexProfiler([](int64_t cycles) {
    if (cycles > 0) profiles.fetch_add(1);
  });
  RegisterMutexTracer([](const char* msg, const void*, int64_t) {
    if (std::string(msg) == "slow release") traces.fetch_add(1);
  });
  // Registered second, so its count has to stay 0 while the first tracer goes on receiving events.
  RegisterMutexTracer([](const char*, const void*, int64_t) { second_tracer_calls.fetch_add(1); });

  Mutex mu;
  mu.Lock();
  std::atomic<intptr_t> record{0};
  std::thread waiter([&] {
    record.store(reinterpret_cast<intptr_t>(synchronization_internal::CurrentPerThreadSynch()));
    mu.Lock();
    mu.Unlock();
  });
  // With the waiter queued, the unlock below is sure to be contended and to have exactly one
  // waiter to report.
  WaitUntil([&] { return record.load() != 0 && QueueHead(mu) == record.load(); });
  mu.Unlock();
  // Joined before the counts are read, so that reports made on either thread are in.
  waiter.join();
  EXPECT_EQ(lock_profiles.load(), 1);
  EXPECT_EQ(lock_profiled_mutex.load(), &mu);
  EXPECT_EQ(unlock_profiles.load(), 1);
  EXPECT_EQ(unlock_profile_waiters.load(), 1);
  EXPECT_EQ(profiles.load(), 1);
  EXPECT_EQ(traces.load(), 1);
  EXPECT_EQ(second_tracer_calls.load(), 0);

  // Uncontended use reports nothing.
  mu.Lock();
  mu.Unlock();
  // The counters are not reset, so a count still at 1 means that the uncontended pair added
  // nothing.
  EXPECT_EQ(lock_profiles.load(), 1);
  EXPECT_EQ(traces.load(), 1);
}

}  // namespace
}  // namespace core
