#include "rex/concurrent/counting_mutex.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/time/clock.h"
#include "dunmerrick/api/base/percpu.h"
#include "testing/child_process.h"
#include "testing/cpu_affinity.h"
#include "testing/test.h"

namespace {

using concurrent::CountingMutex;
using Handle = CountingMutex::Handle;
namespace percpu = ::base::subtle::percpu;

// Set in the copies of this binary that the mode and fresh-process tests start.
constexpr const char* kChildVariable = "COUNTING_MUTEX_TEST_CHILD";

bool InChild() { return getenv(kChildVariable) != nullptr; }

using testing::AllowedCpus;
using testing::PinTo;
using testing::Unpin;

uint32_t SlotValue(Handle handle, int cpu) {
  return __atomic_load_n(CountingMutex::Slot(handle, cpu), __ATOMIC_RELAXED);
}

bool AllSlotsZero(Handle handle) {
  for (int cpu = -CountingMutex::kInvalidCpuRows; cpu < CountingMutex::NumCpus(); ++cpu) {
    if (SlotValue(handle, cpu) != 0) return false;
  }
  return true;
}

// After a writer's collection every slot is closed; a closed slot's other bits mean nothing.
bool AllSlotsClosed(Handle handle) {
  for (int cpu = -CountingMutex::kInvalidCpuRows; cpu < CountingMutex::NumCpus(); ++cpu) {
    if ((SlotValue(handle, cpu) & 1) != 0) return false;
  }
  return true;
}

void WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) sched_yield();
}

void WaitForPending(const CountingMutex& mu, int32_t value) {
  while (mu.pending_for_testing() != value) sched_yield();
}

// Runs this binary again with `env` set and doctest's `args`; the child's standard error.
testing::ChildResult RunSelf(const std::vector<std::pair<const char*, const char*>>& env,
                             const std::vector<std::string>& args) {
  return testing::RunInChild([&] {
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) _exit(90);
    self.resize(static_cast<size_t>(n));
    unsetenv("GLIBC_TUNABLES");
    unsetenv("DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES");
    for (const auto& [name, value] : env) setenv(name, value, 1);
    setenv(kChildVariable, "1", 1);
    std::vector<const char*> argv = {self.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back("--no-version");
    argv.push_back("--minimal");
    argv.push_back(nullptr);
    execv(self.c_str(), const_cast<char* const*>(argv.data()));
    _exit(91);
  });
}

// ---------------------------------------------------------------------------------------------

TEST_CASE("A reader that leaves on another CPU is counted out of the writer's sum") {
  const std::vector<int> cpus = AllowedCpus();
  if (cpus.size() < 2) return;
  struct Case {
    int readers;          // readers that enter on the first CPU and leave on the second
    bool second_open;     // whether the second CPU's slot was opened before
  };
  const Case cases[] = {{1, false}, {1, true}, {3, false}, {3, true}};
  for (const Case& c : cases) {
    CAPTURE(c.readers);
    CAPTURE(c.second_open);
    CountingMutex mu;
    if (c.second_open) {
      REQUIRE(PinTo(cpus[1]));
      mu.ReaderLock();
      mu.ReaderUnlock();
    }
    REQUIRE(PinTo(cpus[0]));
    for (int i = 0; i < c.readers; ++i) mu.ReaderLock();
    EXPECT_EQ(mu.CountedReadersForTesting(), c.readers);
    REQUIRE(PinTo(cpus[1]));
    for (int i = 0; i < c.readers; ++i) mu.ReaderUnlock();
    // A closed slot sends the leavers to pending; an open one takes them as a negative count.
    EXPECT_EQ(mu.CountedReadersForTesting() + mu.pending_for_testing() / 2, 0);
    Unpin(cpus);
    mu.Lock();  // would sleep for ever on a wrong sum
    EXPECT_EQ(mu.pending_for_testing(), 0);
    EXPECT_EQ(mu.reader_handle_for_testing(), CountingMutex::null_handle());
    EXPECT(AllSlotsClosed(mu.handle()));
    mu.Unlock();
    EXPECT_EQ(mu.reader_handle_for_testing(), mu.handle());
  }
}

TEST_CASE("Readers still inside at the collection wake the writer when the last one leaves") {
  for (int readers : {1, 3}) {
    CAPTURE(readers);
    CountingMutex mu;
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
      threads.emplace_back([&] {
        mu.ReaderLock();
        entered.fetch_add(1);
        // Stay inside until the writer has collected the readers: pending stays positive until
        // the last of them has left.
        while (mu.pending_for_testing() <= 0) sched_yield();
        left.fetch_add(1);
        mu.ReaderUnlock();
      });
    }
    while (entered.load() != readers) sched_yield();
    mu.Lock();
    EXPECT_EQ(left.load(), readers);
    EXPECT_EQ(mu.pending_for_testing(), 0);
    EXPECT_EQ(mu.CountedReadersForTesting(), 0);
    mu.Unlock();
    for (auto& t : threads) t.join();
  }
}

TEST_CASE("Readers arriving under a writer wait for it, then reopen their CPU's slot") {
  const std::vector<int> cpus = AllowedCpus();
  REQUIRE_FALSE(cpus.empty());
  CountingMutex mu;
  mu.ReaderLock();  // opens a slot, so that the writer has to close them
  mu.ReaderUnlock();
  std::atomic<int> data{0};
  std::atomic<bool> started{false};
  int seen = -1;
  uint32_t slot_inside = 0;
  mu.Lock();
  EXPECT_EQ(mu.reader_handle_for_testing(), CountingMutex::null_handle());
  EXPECT(AllSlotsClosed(mu.handle()));
  std::thread reader([&] {
    PinTo(cpus.back());
    started.store(true);
    mu.ReaderLock();
    seen = data.load();
    slot_inside = SlotValue(mu.handle(), sched_getcpu());
    mu.ReaderUnlock();
  });
  WaitFor(started);
  for (int i = 0; i < 1000; ++i) sched_yield();  // give the reader time to reach the lock
  data.store(42);
  mu.Unlock();
  reader.join();
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(slot_inside, 3u);  // open, one reader
  EXPECT_EQ(SlotValue(mu.handle(), cpus.back()), 1u);
  EXPECT_EQ(mu.CountedReadersForTesting(), 0);
}

TEST_CASE("AwaitCommonSlow re-enters in the mode the caller held") {
  SUBCASE("a reader leaves while it waits and comes back as a reader") {
    CountingMutex mu;
    bool flag = false;
    std::atomic<bool> waiting{false};
    mu.ReaderLock();
    std::thread writer([&] {
      WaitFor(waiting);
      mu.Lock();  // gets in only once the reader has left
      flag = true;
      mu.Unlock();
    });
    waiting.store(true);
    EXPECT(mu.AwaitCommonSlow(core::Condition(&flag)));
    EXPECT_EQ(mu.CountedReadersForTesting(), 1);
    // Still a reader: a writer now has to wait for it.
    std::atomic<bool> wrote{false};
    std::thread second([&] {
      mu.Lock();
      wrote.store(true);
      mu.Unlock();
    });
    WaitForPending(mu, 2);
    EXPECT_FALSE(wrote.load());
    mu.ReaderUnlock();
    second.join();
    writer.join();
    EXPECT(wrote.load());
  }
  SUBCASE("a writer comes back as a writer and waits for the readers that got in meanwhile") {
    CountingMutex mu;
    mu.ReaderLock();  // opened slots make the writer collect
    mu.ReaderUnlock();
    mu.Lock();
    std::atomic<bool> reader_left{false};
    std::thread reader([&] {
      mu.ReaderLock();
      WaitForPending(mu, 2);  // the re-entering writer has collected this reader
      reader_left.store(true);
      mu.ReaderUnlock();
    });
    // Becomes true once the reader is counted, which happens under the writer mutex, and stays
    // true after the writer has collected it again.
    struct ReaderSeen {
      CountingMutex* mu;
      bool seen = false;
      bool Eval() {
        seen = seen || mu->CountedReadersForTesting() > 0;
        return seen;
      }
    } reader_seen{&mu};
    EXPECT(mu.AwaitCommonSlow(core::Condition(&reader_seen, &ReaderSeen::Eval)));
    EXPECT(reader_left.load());
    EXPECT_EQ(mu.reader_handle_for_testing(), CountingMutex::null_handle());
    mu.Unlock();
    reader.join();
  }
  SUBCASE("a condition that stays false gives up at the deadline, the mode held again") {
    for (bool as_reader : {true, false}) {
      CAPTURE(as_reader);
      CountingMutex mu;
      bool never = false;
      if (as_reader) {
        mu.ReaderLock();
      } else {
        mu.Lock();
      }
      EXPECT_FALSE(mu.AwaitCommonSlow(core::Condition(&never), core::Now()));
      EXPECT_EQ(mu.CountedReadersForTesting(), as_reader ? 1 : 0);
      if (as_reader) {
        mu.ReaderUnlock();
      } else {
        mu.Unlock();
      }
    }
  }
}

TEST_CASE("Freed handles come back last-in first-out with every slot closed") {
  const Handle a = CountingMutex::AllocHandle();
  const Handle b = CountingMutex::AllocHandle();
  REQUIRE_NE(a, b);
  for (Handle h : {a, b}) {
    for (int cpu = -CountingMutex::kInvalidCpuRows; cpu < CountingMutex::NumCpus(); ++cpu) {
      *CountingMutex::Slot(h, cpu) = 7;
    }
  }
  CountingMutex::FreeHandle(a);
  CountingMutex::FreeHandle(b);
  EXPECT_EQ(CountingMutex::AllocHandle(), b);
  EXPECT(AllSlotsZero(b));
  EXPECT_EQ(CountingMutex::AllocHandle(), a);
  EXPECT(AllSlotsZero(a));
  CountingMutex::FreeHandle(a);
  CountingMutex::FreeHandle(b);

  // A mutex destroyed with open slots leaves its successor nothing open.
  Handle first;
  {
    CountingMutex mu;
    first = mu.handle();
    mu.ReaderLock();
    mu.ReaderUnlock();
  }
  CountingMutex again;
  EXPECT_EQ(again.handle(), first);
  EXPECT(AllSlotsZero(again.handle()));
  EXPECT_NE(CountingMutex::null_handle(), 0u);
}

// Started by the test below in a fresh process, where no handle was taken before.
TEST_CASE("handle blocks (exec'd helper)") {
  if (!InChild()) return;
  const size_t block_rows = static_cast<size_t>(CountingMutex::NumCpus()) + 2;
  std::vector<Handle> handles;
  for (int i = 0; i < 33; ++i) handles.push_back(CountingMutex::AllocHandle());
  const Handle first = handles[0];
  if (first % 128 != 0) fprintf(stderr, "column 0 not at a row start\n");
  if (CountingMutex::null_handle() != first + 4) fprintf(stderr, "null handle not column 1\n");
  // The rest of the first block, most recently pushed column first.
  for (int i = 1; i < 31; ++i) {
    const Handle want = first + static_cast<Handle>(32 - i) * 4;
    if (handles[static_cast<size_t>(i)] != want) fprintf(stderr, "handle %d not column %d\n", i, 32 - i);
  }
  const Handle second = handles[31];
  if (second >= first - 256 && second < first - 256 + block_rows * 128) {
    fprintf(stderr, "32nd handle inside the first block\n");
  }
  // The second block gives all its columns but 0 to the free list: column 31 comes next.
  if (handles[32] != second + 31 * 4) fprintf(stderr, "33rd handle not column 31 of block 2\n");
  for (Handle h : handles) {
    if (!AllSlotsZero(h)) fprintf(stderr, "handle with a slot not closed\n");
  }
  if (!AllSlotsZero(CountingMutex::null_handle())) fprintf(stderr, "null handle not closed\n");
}

TEST_CASE("The first block gives 31 handles and the null handle; the 32nd comes from a new one") {
  if (InChild()) return;
  testing::ChildResult r = RunSelf({}, {"--test-case=handle blocks (exec'd helper)"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output.find("handle"), std::string::npos);
  if (r.exit_status != 0) MESSAGE(r.output);
}

// ---------------------------------------------------------------------------------------------
// Stress: readers move to another CPU inside their read sections; writers rewrite a record word
// by word. A writer must never see a reader inside, a reader never a half-written record.

constexpr int kRecordWords = 8;
constexpr int kReaderIterations = 20000;
constexpr int kWriterIterations = 400;

TEST_CASE("stress (exec'd helper)") {
  if (!InChild()) return;
  const std::vector<int> cpus = AllowedCpus();
  REQUIRE_FALSE(cpus.empty());
  CountingMutex mu;
  std::atomic<uint64_t> record[kRecordWords] = {};
  std::atomic<int> inside{0};
  std::atomic<int> writer_saw_reader{0};
  std::atomic<int> torn{0};
  std::atomic<int> moved{0};
  const int num_readers = static_cast<int>(cpus.size()) < 4 ? 4 : static_cast<int>(cpus.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < num_readers; ++t) {
    threads.emplace_back([&, t] {
      unsigned seed = static_cast<unsigned>(t) * 7919 + 1;
      for (int i = 0; i < kReaderIterations; ++i) {
        mu.ReaderLock();
        inside.fetch_add(1);
        const uint64_t v = record[0].load(std::memory_order_relaxed);
        if (i % 8 == 0) {
          seed = seed * 1103515245 + 12345;
          if (PinTo(cpus[(seed >> 16) % cpus.size()])) moved.fetch_add(1);
        }
        for (int w = 1; w < kRecordWords; ++w) {
          if (record[w].load(std::memory_order_relaxed) != v) torn.fetch_add(1);
        }
        inside.fetch_sub(1);
        mu.ReaderUnlock();
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWriterIterations; ++i) {
        mu.Lock();
        if (inside.load() != 0) writer_saw_reader.fetch_add(1);
        const uint64_t next = record[0].load(std::memory_order_relaxed) + 1;
        for (int w = 0; w < kRecordWords; ++w) {
          record[w].store(next, std::memory_order_relaxed);
          if (w == kRecordWords / 2) sched_yield();
        }
        if (inside.load() != 0) writer_saw_reader.fetch_add(1);
        mu.Unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  mu.Lock();
  const uint64_t writes = record[0].load();
  mu.Unlock();

  percpu::InitThreadCpuId();
  const percpu::RseqArea* area = percpu::CurrentRseqArea();
  const int32_t id = percpu::RseqCpuId(area);
  fprintf(stderr, "state=%d area=%s cpu_id=%s writes=%llu seen=%d torn=%d moved=%s pending=%d\n",
          percpu::PerCpuState(), area == &__rseq_abi ? "own" : "library",
          id >= 0 ? "cpu" : std::to_string(id).c_str(), static_cast<unsigned long long>(writes),
          writer_saw_reader.load(), torn.load(), moved.load() > 0 ? "yes" : "no",
          mu.pending_for_testing());
}

TEST_CASE("One mutex under readers that migrate inside their sections, in every per-CPU mode") {
  if (InChild()) return;
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* mode;  // the start of the helper's report
  };
  const Case cases[] = {
      // The C library's registered area.
      {{}, "state=2 area=library cpu_id=cpu "},
      // This system's own registration.
      {{{"GLIBC_TUNABLES", "glibc.pthread.rseq=0"}}, "state=2 area=own cpu_id=cpu "},
      // Slow mode: no restartable sequences, every thread's CPU id -2.
      {{{"DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES", "1"}}, "state=0 area=own cpu_id=-2 "},
  };
  const std::string want_counts =
      "writes=" + std::to_string(2 * kWriterIterations) + " seen=0 torn=0 moved=yes pending=0\n";
  for (const Case& c : cases) {
    CAPTURE(c.mode);
    // Every other test of this file runs in the mode too, before the stress.
    testing::ChildResult r =
        RunSelf(c.env, {"--source-file=*/counting_mutex_test.cc",
                        "--test-case-exclude=handle blocks (exec'd helper)"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.output.find(std::string(c.mode) + want_counts), std::string::npos);
    if (r.exit_status != 0 || r.output.find(c.mode) == std::string::npos) MESSAGE(r.output);
  }
}

}  // namespace
