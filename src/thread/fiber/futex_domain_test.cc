// The futex protocol, and the pthread and futex domains running schedulables handed out by the
// test scheduler: chains, blocking and waking, timed waits, and prompt destruction on one CPU.
#include "thread/fiber/futex_domain.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/internal/platform_hooks.h"
#include "core/synchronization/mutex.h"
#include "core/synchronization/notification.h"
#include "core/time/clock.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/fiber/pthread_domain.h"
#include "thread/scheduling/downcalls.h"
#include "thread/scheduling/testing/test_domain.h"

namespace {

using base::scheduling::Domain;
using base::scheduling::Downcalls;
using base::scheduling::Schedulable;
using core::synchronization_internal::KernelTimeout;
using thread::internal::FutexBlock;
using thread::internal::FutexResume;
using thread::internal::FutexSwap;

// Upper bound on each polling wait. A passing run returns as soon as its condition holds, so a
// large value costs time only when something is stuck.
constexpr auto kPatience = std::chrono::seconds(20);

// Polls `done` about once a millisecond on the calling thread until it holds or the patience runs
// out. The condition is tested before the clock, so one that already holds returns true without
// sleeping. Other threads may be changing what `done` reads, so it must read atomics or take a
// lock.
template <typename Done>
bool EventuallyFutex(Done done) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_CASE("A resume before the block is consumed without sleeping") {
  std::atomic<int> word{0};
  // Nobody sleeps on the word yet, so the wake-up can only be queued: the word goes from 0 to 1.
  FutexResume(&word);
  EXPECT_EQ(word.load(), thread::FutexDomainThread::kWakeUpQueued);
  const auto start = std::chrono::steady_clock::now();
  // The block takes the queued wake-up and brings the word from 1 back to 0. Had it slept instead,
  // it would have lasted the full 30 seconds and failed the 10-second bound below, which leaves
  // ample room for a slow machine.
  EXPECT(FutexBlock(&word, KernelTimeout(core::Seconds(30))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(word.load(), 0);
  // Nobody resumes: a timed block expires and leaves the word as it found it.
  EXPECT_FALSE(FutexBlock(&word, KernelTimeout(core::Milliseconds(2))));
  EXPECT_EQ(word.load(), 0);
}

TEST_CASE("A timed block racing a resume: woken exactly when the resume won, no resume lost") {
  constexpr int kRounds = 300;
  int woken = 0, timed_out = 0;
  // The two delays run on different cycles: the timeout steps through 0 to 49 microseconds and the
  // resumer's yields through 0 to 22. As 50 and 23 share no factor, a pair would repeat only after
  // 1150 rounds, so the 300 rounds all differ; round 60, for example, pairs 10 microseconds with
  // 14 yields.
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> word{0};
    // Set just before the block, so it shows that the sleeper is about to block, not that it
    // sleeps. The resume can therefore land before, during or after the sleep.
    std::atomic<bool> blocking{false};
    bool result = false;
    std::thread sleeper([&] {
      blocking = true;
      result = FutexBlock(&word, KernelTimeout(core::Microseconds(round % 50)));
    });
    while (!blocking.load()) std::this_thread::yield();
    for (int spin = 0; spin < round % 23; ++spin) std::this_thread::yield();
    FutexResume(&word);
    // `result` is a plain bool written by the sleeper; the join is what makes reading it here well
    // defined.
    sleeper.join();
    // A block that timed out leaves the late resume queued for the next block.
    EXPECT_EQ(word.load(), result ? 0 : thread::FutexDomainThread::kWakeUpQueued);
    (result ? woken : timed_out)++;
  }
  // How the rounds divide depends on timing, so the counts are printed and not checked.
  MESSAGE("woken " << woken << " timed out " << timed_out);
}

TEST_CASE("A swap hands over to a sleeping thread and sleeps until resumed") {
  std::atomic<int> curr{0}, next{0};
  std::atomic<bool> next_ran{false};
  // This thread starts asleep on `next`, and its resume of `curr` is what ends the swap below.
  // That resume may come before the swapping thread is asleep; it is then queued and consumed, and
  // `curr` ends at 0 either way.
  std::thread other([&] {
    EXPECT(FutexBlock(&next, KernelTimeout::Never()));
    next_ran = true;
    FutexResume(&curr);
  });
  while (next.load() != thread::FutexDomainThread::kBlocked) std::this_thread::yield();
  EXPECT(FutexSwap(&curr, &next, KernelTimeout::Never()));
  other.join();
  EXPECT(next_ran.load());
  EXPECT_EQ(curr.load(), 0);
  EXPECT_EQ(next.load(), 0);
}

TEST_CASE("A swap whose deadline passed wakes next, restores its own word and answers false") {
  // No thread sleeps on `next`: presetting the word to blocked is enough to see the swap's wake-up
  // move it from -1 to 0.
  std::atomic<int> curr{0}, next{thread::FutexDomainThread::kBlocked};
  EXPECT_FALSE(FutexSwap(&curr, &next, KernelTimeout(core::Now() - core::Seconds(1))));
  EXPECT_EQ(curr.load(), 0);
  EXPECT_EQ(next.load(), 0);
  // A running next gets its wake-up queued and the swap is a plain timed block.
  EXPECT_FALSE(FutexSwap(&curr, &next, KernelTimeout(core::Milliseconds(1))));
  // The first swap left `next` at 0, which reads as a running thread, so the second swap's wake-up
  // raises it to 1 and stays there.
  EXPECT_EQ(next.load(), thread::FutexDomainThread::kWakeUpQueued);
  EXPECT_EQ(curr.load(), 0);
}

// Each misuse aborts the process it runs in, so it runs in a child, and the parent looks for the
// check's text in the child's output.
TEST_CASE("Futex protocol violations end the process (child process)") {
  struct Case {
    const char* text;
    void (*misuse)();
  };
  // The first case resumes twice with no block between: the first resume takes the word from 0 to
  // 1, and the second finds 1, which is not below 1. The second case blocks on a word already at
  // -1, which is not above -1. The third passes one word as both sides of a swap.
  const Case cases[] = {
      {"Check prev < FutexDomainThread::kWakeUpQueued failed: more than one wakeup queued",
       [] {
         std::atomic<int> word{0};
         FutexResume(&word);
         FutexResume(&word);
       }},
      {"Check prev > FutexDomainThread::kBlocked failed: double-blocked??",
       [] {
         std::atomic<int> word{thread::FutexDomainThread::kBlocked};
         FutexBlock(&word, KernelTimeout::Never());
       }},
      {"Check curr != next failed: curr == next",
       [] {
         std::atomic<int> word{0};
         FutexSwap(&word, &word, KernelTimeout::Never());
       }},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    testing::ChildResult r = testing::RunInChild(c.misuse);
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.text), std::string::npos);
  }
}

// A domain from a factory with a root test scheduler over its slots.
class FutexHarness {
 public:
  // Creates as many managing slots as the domain's concurrency and hands them to the scheduler as
  // idle before anything is spawned. The raw pointers are kept because the destructor must give
  // the slots back one by one.
  FutexHarness(Domain* domain, int concurrency) : domain_(domain) {
    scheduler_ = new base::scheduling::testing::TestScheduler(domain);
    for (int i = 0; i < concurrency; ++i) {
      slots_.push_back(scheduler_->NewManagingSlot().get());
      scheduler_->AddIdleSlot(slots_.back());
    }
  }
  // The domain goes first: its threads may still be handing the slots on.
  ~FutexHarness() {
    delete domain_;
    // The slots are returned through the scheduler, so the scheduler is released only after the
    // loop.
    for (Schedulable* slot : slots_) scheduler_->DeleteManagingSlot(base::scheduling::Slot(slot));
    scheduler_->Release();
  }

  // Posts a new schedulable running `body`.
  void Spawn(std::function<void()> body) {
    // The task lives on the heap because Spawn returns before the body has run; Entry deletes it
    // once the body is done.
    auto* task = new Task{std::move(body), this};
    Schedulable* s = domain_->CreateExecutableSchedulable(scheduler_, &Task::Entry, task);
    Downcalls::Post(s);
  }

  // The count covers every body finished since the harness was made, so `n` is a running total and
  // not a number of new ones.
  bool WaitForFinished(int n) { return EventuallyFutex([&] { return finished_.load() >= n; }); }
  Domain* domain() const { return domain_; }

 private:
  struct Task {
    std::function<void()> body;
    FutexHarness* harness;
    // The count rises after the body returns, so a test that has seen the count may read plain
    // variables the bodies wrote. The schedulable's thread may still be on its way out at that
    // point, since only the body is known to be over.
    static void Entry(void* arg) {
      Task* task = static_cast<Task*>(arg);
      task->body();
      task->harness->finished_.fetch_add(1);
      delete task;
    }
  };

  Domain* domain_;
  base::scheduling::testing::TestScheduler* scheduler_;
  std::vector<Schedulable*> slots_;
  std::atomic<int> finished_{0};
};

struct Factory {
  const char* name;
  Domain* (*make)(std::string_view name, int concurrency);
};
// The tests below run the same checks on both domains. The region test also picks entries by
// index, so the order matters: 0 is pthread, 1 is futex.
const Factory kFactories[] = {
    {"pthread", &thread::NewPthreadDomain},
    {"futex", &thread::NewFutexDomain},
};

TEST_CASE("Both domains run a chain of schedulables in order, one slot at a time") {
  constexpr int kChain = 30;
  for (const Factory& f : kFactories) {
    CAPTURE(f.name);
    // The harness is declared before the locals the bodies capture by reference, so those locals
    // are destroyed first. Waiting for all bodies to finish before the scope ends is what keeps
    // the references valid.
    FutexHarness h(f.make("chain_test", 1), 1);
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    for (int i = 0; i < kChain; ++i) {
      h.Spawn([&, i] {
        // With one slot no other body may be between its add and its subtract, so a previous value
        // other than 0 means that two ran at once.
        if (running.fetch_add(1) != 0) overlap.fetch_add(1);
        {
          std::lock_guard<std::mutex> lock(mu);
          order.push_back(i);
        }
        EXPECT(base::scheduling::CurrentThreadSchedulable() != nullptr);
        running.fetch_sub(1);
      });
    }
    REQUIRE(h.WaitForFinished(kChain));
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int> want;
    for (int i = 0; i < kChain; ++i) want.push_back(i);
    // All posts come from this one thread and one slot serves them, so the bodies must record 0 to
    // 29 in posting order.
    EXPECT_EQ(order, want);
    EXPECT_EQ(overlap.load(), 0);
  }
}

TEST_CASE("A schedulable that waits gives its slot to the next; the waker's post brings it back") {
  for (const Factory& f : kFactories) {
    CAPTURE(f.name);
    FutexHarness h(f.make("wait_test", 1), 1);
    core::Notification ready;
    // Plain variables written by the bodies; reading them is in order only after the finished
    // count has reached 2.
    pthread_t before{}, after{}, waker{};
    h.Spawn([&] {
      before = pthread_self();
      // With one slot the waker runs only if this wait hands the slot over.
      ready.WaitForNotification();
      after = pthread_self();
    });
    h.Spawn([&] {
      waker = pthread_self();
      ready.Notify();
    });
    REQUIRE(h.WaitForFinished(2));
    // A schedulable keeps its thread across a wait. The first thread is still held by its sleeping
    // body when the waker runs, so the waker must be on another one.
    EXPECT(pthread_equal(before, after));
    EXPECT_FALSE(pthread_equal(before, waker));
  }
}

TEST_CASE("A timed wait nobody ends expires inside a domain and keeps running there") {
  for (const Factory& f : kFactories) {
    CAPTURE(f.name);
    FutexHarness h(f.make("timeout_test", 1), 1);
    core::Mutex mu;
    // Nothing sets this, so the condition can't become true and the await can end only through its
    // 20 ms timeout, returning false.
    bool never = false;
    std::atomic<bool> expired{false};
    std::atomic<int> later_ran{0};
    h.Spawn([&] {
      core::MutexLock lock(&mu);
      expired = !mu.AwaitWithTimeout(core::Condition(&never), core::Milliseconds(20));
    });
    // Needs the only slot, so it runs while the first body waits or after it ends. Either order
    // passes; the check is that it runs exactly once.
    h.Spawn([&] { later_ran.fetch_add(1); });
    REQUIRE(h.WaitForFinished(2));
    EXPECT(expired.load());
    EXPECT_EQ(later_ran.load(), 1);
  }
}

TEST_CASE("A long sleep is a blocking region: the slot runs the next schedulable meanwhile") {
  struct Case {
    const Factory* factory;
    bool offload;  // the futex domain's hand-over by a short swap
  };
  // The flag belongs to the futex domain, so the pthread domain is tried once and the futex domain
  // with both settings.
  const Case cases[] = {{&kFactories[0], true}, {&kFactories[1], true}, {&kFactories[1], false}};
  for (const Case& c : cases) {
    CAPTURE(c.factory->name);
    CAPTURE(c.offload);
    // The flag is global to the process. It is set before the harness exists and restored after
    // the inner block has destroyed it, so no domain thread runs across a change.
    const bool saved = FLAGS_futex_domain_offload_blocking;
    FLAGS_futex_domain_offload_blocking = c.offload;
    {
      FutexHarness h(c.factory->make("region_test", 1), 1);
      std::atomic<bool> sleeping{false};
      std::atomic<bool> ran_during_sleep{false};
      std::atomic<bool> slot_shared{false};
      std::atomic<int> running{0};
      h.Spawn([&] {
        running.fetch_add(1);
        sleeping = true;
        CoreInternalSleepFor(core::Milliseconds(50));
        sleeping = false;
        // Back from the region only once the slot is this schedulable's again.
        if (running.load() != 1) slot_shared = true;
        running.fetch_sub(1);
      });
      h.Spawn([&] {
        running.fetch_add(1);
        // True only if this body starts within the other's 50 ms sleep. If the sleeper kept the
        // single slot, this would run after `sleeping` had been cleared and record false.
        ran_during_sleep = sleeping.load();
        running.fetch_sub(1);
      });
      REQUIRE(h.WaitForFinished(2));
      EXPECT(ran_during_sleep.load());
      EXPECT_FALSE(slot_shared.load());
    }
    FLAGS_futex_domain_offload_blocking = saved;
  }
}

TEST_CASE("Many schedulables over two slots, each waiting on the next one's notification") {
  constexpr int kCount = 40;
  for (const Factory& f : kFactories) {
    CAPTURE(f.name);
    FutexHarness h(f.make("ring_test", 2), 2);
    std::vector<std::unique_ptr<core::Notification>> done(kCount);
    for (auto& n : done) n = std::make_unique<core::Notification>();
    for (int i = 0; i < kCount; ++i) {
      h.Spawn([&, i] {
        // Body i waits for i + 1, and only body 39 doesn't wait, so the release runs from 39 down
        // to 0. If a waiting body kept its slot, bodies 0 and 1 would hold both and 39 could not
        // start.
        if (i + 1 < kCount) done[i + 1]->WaitForNotification();
        done[i]->Notify();
      });
    }
    EXPECT(h.WaitForFinished(kCount));
  }
}

TEST_CASE("The domains' destructors return promptly when the process has one CPU") {
  cpu_set_t saved;
  REQUIRE(sched_getaffinity(0, sizeof(saved), &saved) == 0);
  // The process may not be allowed on CPU 0, so the lowest CPU in its current mask is used.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  REQUIRE(sched_setaffinity(0, sizeof(one), &one) == 0);  // threads started now inherit it
  for (const Factory& f : kFactories) {
    CAPTURE(f.name);
    // Held by pointer so that reset() below runs the destructors at a chosen point and they can be
    // timed apart from the work.
    auto h = std::make_unique<FutexHarness>(f.make("teardown_test", 2), 2);
    for (int i = 0; i < 8; ++i) h->Spawn([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    REQUIRE(h->WaitForFinished(8));
    const auto start = std::chrono::steady_clock::now();
    h.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  // Gives this thread its full mask back, so tests that run later in the process aren't confined
  // to one CPU.
  sched_setaffinity(0, sizeof(saved), &saved);
}

}  // namespace
