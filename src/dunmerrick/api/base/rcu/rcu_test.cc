/*
 * Tests a read-copy-update domain, the pile that stores callbacks and the limiter that paces epoch
 * switches. The domain cases that run in place share one callback thread, which
 * StartCallbackThread starts; they queue callbacks with CallRaw and poll atomic counters until
 * those have run. Behaviour that depends on start-up order, on aborting or on the per-CPU mode
 * needs a new process, so RunSelf executes this binary again with extra environment variables and
 * a parent case checks what the child printed. Parent cases return at once in a child, and helper
 * cases return unless the variables select them, which ends the recursion.
 */
#include "dunmerrick/api/base/rcu/rcu.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/time/clock.h"
#include "dunmerrick/api/base/percpu.h"
#include "dunmerrick/api/base/rcu/global_domain.h"
#include "dunmerrick/api/base/rcu/leaky_bucket.h"
#include "dunmerrick/api/base/rcu/pile.h"
#include "testing/child_process.h"
#include "testing/cpu_affinity.h"
#include "testing/test.h"

namespace {

namespace rcu = ::dunmerrick::api::base::rcu;
namespace percpu = ::base::subtle::percpu;
using rcu::Domain;

// Set in the copies of this binary that the mode and fresh-process tests start.
constexpr const char* kChildVariable = "RCU_TEST_CHILD";
// The fresh-process helper's scenario.
constexpr const char* kScenarioVariable = "RCU_TEST_SCENARIO";

bool InChild() { return getenv(kChildVariable) != nullptr; }

using testing::AllowedCpus;
using testing::PinTo;
using testing::Unpin;

// Starts the callback thread of this process once.
void StartCallbackThread() {
  // The function-local static makes repeated calls from many test cases harmless: DomainInit
  // aborts on a second call in the same process.
  static const bool started = [] {
    Domain::EnableCleanup();
    rcu::DomainInit();
    return true;
  }();
  (void)started;
}

// Polls for equality, with no time limit, so `want` has to be a value at which the counter stays,
// such as the total number of callbacks queued so far.
void WaitFor(const std::atomic<int>& value, int want) {
  while (value.load() != want) usleep(200);
}

// The counter passed as `arg` must outlive the callback, so the callers wait for the count or
// destroy an owning domain before the counter goes away.
void Increment(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

// Reads one CPU's word from whatever thread calls it. The handle must come from a domain already
// used once, since the handles are 0 before that.
int64_t SlotValue(percpu::Handle h, int cpu) {
  return __atomic_load_n(percpu::Slot(h, cpu), __ATOMIC_RELAXED);
}

// Runs this binary again with `env` added and doctest's `args`; the child's standard error.
testing::ChildResult RunSelf(const std::vector<std::pair<const char*, const char*>>& env,
                             const std::vector<std::string>& args) {
  // The lambda is the child's body: it either becomes a new copy of the binary through execv or
  // leaves with 90 or 91, which tell a failed readlink from a failed execv.
  return testing::RunInChild([&] {
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) _exit(90);
    // readlink reports a length and writes no terminator, so the string is cut to the n bytes it
    // filled before c_str() is used.
    self.resize(static_cast<size_t>(n));
    for (const auto& [name, value] : env) setenv(name, value, 1);
    setenv(kChildVariable, "1", 1);
    // The array holds pointers into `self` and `args`, so neither may change between here and
    // execv.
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

TEST_CASE("A reader keeps a callback from running until it leaves, across passes") {
  StartCallbackThread();
  Domain d(Domain::kOwning);
  std::atomic<int> ran{0};
  const Domain::Handle token = d.ReaderLock();
  d.CallRaw(Increment, &ran);
  // Many passes of the callback thread (one a millisecond) while the reader stays.
  usleep(30'000);
  EXPECT_EQ(ran.load(), 0);
  d.ReaderUnlock(token);
  // The wait also protects `ran`: it is declared after the domain and thus destroyed before the
  // domain's destructor gets to wait for callbacks.
  WaitFor(ran, 1);
  EXPECT_EQ(ran.load(), 1);
}

TEST_CASE("The process-wide domain holds callbacks back for its readers, like any domain") {
  StartCallbackThread();
  Domain& d = ::rcu::internal::GlobalDomain::d;
  std::atomic<int> ran{0};
  const Domain::Handle token = d.ReaderLock();
  EXPECT_NE(d.reader_counts_for_testing(0), Domain::Handle{0});
  d.CallRaw(Increment, &ran);
  d.ReaderUnlock(token);
  WaitFor(ran, 1);
  // A second grace period on the same domain: it stays usable after its first callbacks.
  d.CallRaw(Increment, &ran);
  // The counter is not reset between the two grace periods, so the second callback takes it from 1
  // to 2.
  WaitFor(ran, 2);
  EXPECT_EQ(ran.load(), 2);
}

// The sum over every CPU of an epoch's entries and exits: its readers still inside.
int64_t ReadersInside(const Domain& d, int epoch) {
  // A single CPU's words mean little alone: a reader that enters on CPU 0 and leaves on CPU 1
  // leaves +1 in one slot and -1 in another, and only the total returns to 0. The loop is not a
  // snapshot, so the result is exact only while no reader enters or leaves.
  int64_t sum = 0;
  for (int cpu = 0; cpu < percpu::percpu_internal::NumCpuSlots(); ++cpu) {
    sum += SlotValue(d.reader_counts_for_testing(epoch), cpu) +
           SlotValue(d.reader_exits_for_testing(epoch), cpu);
  }
  return sum;
}

TEST_CASE("A reader that leaves on another CPU leaves -1 and +1 and the grace period ends") {
  StartCallbackThread();
  const std::vector<int> cpus = AllowedCpus();
  if (cpus.size() < 2) {
    MESSAGE("needs two CPUs");
    return;
  }
  Domain d(Domain::kOwning);
  d.ReaderUnlock(d.ReaderLock());  // sets the handles up
  const Domain::Handle entries = d.reader_counts_for_testing(0);
  const Domain::Handle exits = d.reader_exits_for_testing(0);
  REQUIRE_NE(entries, exits);
  // The four words of both epochs are distinct, on every CPU.
  const Domain::Handle words[] = {entries, exits, d.reader_counts_for_testing(1),
                                  d.reader_exits_for_testing(1)};
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = i + 1; j < 4; ++j) EXPECT_NE(words[i], words[j]);
  }
  // Pinning comes before the snapshot and the lock, so that the entry is counted on a known CPU.
  REQUIRE(PinTo(cpus[0]));
  int64_t before[4][2];
  for (size_t w = 0; w < 4; ++w) {
    // The lock and unlock that set the handles up have already left counts behind, so the test
    // compares differences from this snapshot and not absolute values.
    for (size_t c = 0; c < 2; ++c) before[w][c] = SlotValue(words[w], cpus[c]);
  }
  const Domain::Handle token = d.ReaderLock();
  EXPECT_EQ(ReadersInside(d, 0), 1);
  REQUIRE(PinTo(cpus[1]));
  // This thread now runs on the second CPU, so the -1 goes to the exits word there while the +1
  // stays in the entries word of the first.
  d.ReaderUnlock(token);
  Unpin(cpus);
  EXPECT_EQ(token, entries);
  EXPECT_EQ(ReadersInside(d, 0), 0);
  // Only the entry on the first CPU and the exit on the second changed.
  const int64_t want[4][2] = {{1, 0}, {0, -1}, {0, 0}, {0, 0}};
  for (size_t w = 0; w < 4; ++w) {
    for (size_t c = 0; c < 2; ++c) {
      CAPTURE(w);
      CAPTURE(c);
      EXPECT_EQ(SlotValue(words[w], cpus[c]) - before[w][c], want[w][c]);
    }
  }
  std::atomic<int> ran{0};
  d.CallRaw(Increment, &ran);
  WaitFor(ran, 1);
  // The callback has run, so readers were moved off epoch 0, and a single grace period should have
  // switched them just once, to epoch 1.
  EXPECT_EQ(d.current_index_for_testing(), 1);
}

// Shared by the callbacks of both writers. The vectors have no lock: callbacks append to them one
// at a time, and the test reads them only after `recorded` has reached the total.
struct OrderLog {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> recorded{0};
  std::vector<int> order[2];  // by writer
};

struct OrderItem {
  OrderLog* log;
  int writer;
  int index;
};

// A nonzero old value of `inside` means another callback is between the two updates, which counts
// as an overlap. `recorded` is raised last, so that a test that sees the full total also sees the
// finished appends.
void RecordOrder(void* arg) {
  auto* item = static_cast<OrderItem*>(arg);
  if (item->log->inside.fetch_add(1) != 0) item->log->overlaps.fetch_add(1);
  item->log->order[item->writer].push_back(item->index);
  item->log->inside.fetch_sub(1);
  item->log->recorded.fetch_add(1);
}

TEST_CASE("Callbacks of one CPU run in queue order, never two at once") {
  StartCallbackThread();
  const std::vector<int> cpus = AllowedCpus();
  REQUIRE_FALSE(cpus.empty());
  // With 256 entries to a chunk, 700 entries queued without a run in between fill two chunks and
  // put 188 in a third.
  constexpr int kPerWriter = 700;  // spans three chunks
  Domain d(Domain::kOwning);
  OrderLog log;
  std::vector<OrderItem> items[2];
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // Both vectors are complete before a writer starts, because CallRaw is given the address of an
    // element and a later push_back could move it.
    for (int i = 0; i < kPerWriter; ++i) items[w].push_back({&log, w, i});
  }
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      // Order is promised only within one CPU's queue, so a writer stays on one CPU. With a single
      // allowed CPU both writers share its queue, and each writer's own items must still come out
      // in order.
      PinTo(cpus[static_cast<size_t>(w) % cpus.size()]);
      for (int i = 0; i < kPerWriter; ++i) d.CallRaw(RecordOrder, &items[w][i]);
    });
  }
  for (auto& t : writers) t.join();
  WaitFor(log.recorded, 2 * kPerWriter);
  EXPECT_EQ(log.overlaps.load(), 0);
  for (int w = 0; w < 2; ++w) {
    CAPTURE(w);
    REQUIRE_EQ(log.order[w].size(), static_cast<size_t>(kPerWriter));
    bool in_order = true;
    for (int i = 0; i < kPerWriter; ++i) in_order = in_order && log.order[w][i] == i;
    EXPECT(in_order);
  }
}

// The sleep comes before the count, so three of these need at least 15 ms and a destructor that
// did not wait would return with the count below 3.
void SlowIncrement(void* arg) {
  usleep(5'000);
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

TEST_CASE("Destroying an owning domain waits for its callbacks") {
  StartCallbackThread();
  std::atomic<int> ran{0};
  auto d = std::make_unique<Domain>(Domain::kOwning);
  for (int i = 0; i < 3; ++i) d->CallRaw(SlowIncrement, &ran);
  // There is deliberately no WaitFor after this: the count is read as soon as the destructor
  // returns, so the destructor itself must have waited.
  d.reset();
  EXPECT_EQ(ran.load(), 3);
}

// ---------------------------------------------------------------------------------------------

struct PileStep {
  int64_t entries;                // added on one CPU, then run
  int64_t level;                  // the CPU's level after the run
  std::vector<int> mapped_after;  // the slices still mapped after the run
};

// A slice counts as mapped for this CPU when its slot holds a nonzero word.
std::vector<int> MappedSlices(const rcu::internal::Pile& pile, int cpu) {
  std::vector<int> mapped;
  for (int s = 0; s < rcu::internal::kNumSlices; ++s) {
    if (pile.array().SliceSlot(s, cpu)->load() != 0) mapped.push_back(s);
  }
  return mapped;
}

struct PileRecord {
  std::vector<int64_t>* ran;
  int64_t index;
};

void RecordRun(void* arg) {
  auto* r = static_cast<PileRecord*>(arg);
  r->ran->push_back(r->index);
}

TEST_CASE("A pile grows by slices and releases those from max(level, need) up after a run") {
  const std::vector<int> cpus = AllowedCpus();
  REQUIRE_FALSE(cpus.empty());
  // Entries go to the queue of the CPU that adds them, so the thread stays on one CPU and all of
  // them land in the queue examined below.
  REQUIRE(PinTo(cpus[0]));
  const int cpu = rcu::internal::CurrentCpu();
  rcu::internal::Pile pile;
  pile.Init();
  EXPECT_EQ(pile.Level(cpu), 20);
  EXPECT(MappedSlices(pile, cpu).empty());

  // 256 entries fill chunk 0 exactly; the 257th maps slice 1.
  std::vector<int64_t> ran;
  std::vector<PileRecord> records;
  // The pile keeps pointers to these records, so room for all 257 is reserved first and no
  // push_back moves them.
  records.reserve(300);
  for (int64_t i = 0; i < 257; ++i) records.push_back({&ran, i});
  for (int64_t i = 0; i < 256; ++i) pile.Add({RecordRun, &records[static_cast<size_t>(i)]});
  EXPECT_EQ(MappedSlices(pile, cpu), std::vector<int>{0});
  pile.Add({RecordRun, &records[256]});
  EXPECT_EQ(MappedSlices(pile, cpu), (std::vector<int>{0, 1}));
  EXPECT_EQ(pile.Count(cpu), 257);

  // A run releases slices from max(old level, need) up and then makes need the new level, where
  // need is bit_width(entries run + 1). The runs have 257, 131073, 1 and 1 entries, so need is 9,
  // 18, 2 and 2, and the release starts at 20, 18, 18 and 2. One small run after a large one
  // therefore keeps the memory; the second gives it back.
  const PileStep steps[] = {
      // The first run after set-up releases nothing (level 20); need = bit_width(258).
      {0, 9, {0, 1}},
      // 2^17 + 1 entries reach chunk 512, the first of slice 9.
      {131073, 18, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // Level 18 keeps everything below it; need = bit_width(2).
      {1, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // Level 2: slices 2 and up go, slice 1 stays although one entry fits in slice 0.
      {1, 2, {0, 1}},
  };
  for (const PileStep& step : steps) {
    CAPTURE(step.entries);
    // Entries left from before count too: the first step adds none but runs the 257 queued above,
    // and later steps start from an empty queue.
    const int64_t queued = pile.Count(cpu) + step.entries;
    records.clear();
    records.reserve(static_cast<size_t>(step.entries));
    for (int64_t i = 0; i < step.entries; ++i) {
      // The count before the Add is the entry's position in the queue, hence its expected position
      // in `ran`.
      records.push_back({&ran, pile.Count(cpu)});
      pile.Add({RecordRun, &records.back()});
    }
    EXPECT(pile.AnyQueued());
    ran.clear();
    pile.RunCpu(cpu);
    REQUIRE_EQ(static_cast<int64_t>(ran.size()), queued);
    bool in_order = true;
    for (int64_t i = 0; i < queued; ++i) in_order = in_order && ran[static_cast<size_t>(i)] == i;
    EXPECT(in_order);
    EXPECT_EQ(pile.Count(cpu), 0);
    EXPECT_FALSE(pile.AnyQueued());
    EXPECT_EQ(pile.Level(cpu), step.level);
    EXPECT_EQ(MappedSlices(pile, cpu), step.mapped_after);
  }
  pile.Destroy();
  Unpin(cpus);
}

TEST_CASE("The limiter lets ten switches through and makes the eleventh wait for a refill") {
  // Taken before the bucket exists, so the time measured below covers at least the whole refill
  // interval.
  const int64_t start = core::GetCurrentTimeNanos();
  // Ten tokens at most, and one more every 5,000,000 ns, which is 200 a second.
  rcu::internal::LeakyBucket bucket(10, 5'000'000);
  for (int i = 0; i < 10; ++i) {
    bucket.Wait();
    EXPECT_EQ(bucket.tokens(), 10 - i);
    bucket.Charge(1);
  }
  EXPECT_EQ(bucket.tokens(), 0);
  bucket.Wait();
  EXPECT_GE(core::GetCurrentTimeNanos() - start, 5'000'000);
  EXPECT_GE(bucket.tokens(), 1);
  // Debt stops at the capacity.
  bucket.Charge(100);
  // Charging 100 would go far below zero, but the debt is capped at the capacity of 10. This
  // bounds how long a later Wait can take.
  EXPECT_EQ(bucket.tokens(), -10);
}

// ---------------------------------------------------------------------------------------------

void Nothing(void*) {}

TEST_CASE("fresh process (exec'd helper)") {
  const char* scenario = getenv(kScenarioVariable);
  // In an ordinary run, and in the per-CPU mode children, no scenario is set and the case does
  // nothing.
  if (!InChild() || scenario == nullptr) return;
  const std::string s = scenario;
  if (s == "call before enable") {
    Domain d;
    d.CallRaw(Nothing, nullptr);
  } else if (s == "init twice") {
    rcu::DomainInit();
    rcu::DomainInit();
  } else if (s == "enable, then init" || s == "init, then enable") {
    const bool enable_first = s == "enable, then init";
    // Static storage, because the callback thread is still running when this block ends.
    static constinit Domain d;
    std::atomic<int> ran{0};
    std::string starts;
    // Appends the number of thread starts so far, 0 or 1, as one digit. Both orders give 0011: 0
    // at the beginning, 0 after the first of the two calls, 1 after the second, and still 1 after
    // EnableCleanup is repeated.
    auto note = [&] { starts += std::to_string(rcu::internal::CallbackThreadStarts()); };
    note();
    if (enable_first) {
      Domain::EnableCleanup();
      d.CallRaw(Increment, &ran);
      // Gives a thread that had started too early time to run the callback, which would show as 1
      // in the next line of output.
      usleep(20'000);
      note();
      fprintf(stderr, "ran before init=%d\n", ran.load());
      rcu::DomainInit();
    } else {
      rcu::DomainInit();
      note();
      Domain::EnableCleanup();
      d.CallRaw(Increment, &ran);
    }
    note();
    Domain::EnableCleanup();
    note();
    WaitFor(ran, 1);
    fprintf(stderr, "starts=%s ran=%d\n", starts.c_str(), ran.load());
  } else if (s == "first readers race") {
    // The first per-CPU work of the process: eight threads enter a read-side section at once,
    // so some find the domain set up while the process is still choosing its per-CPU area.
    static constinit Domain d;
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        // Spins instead of sleeping, so that the threads leave the barrier nearly together and
        // their first ReaderLock calls collide.
        while (ready.load() < kThreads) {
        }
        d.ReaderUnlock(d.ReaderLock());
      });
    }
    for (std::thread& t : threads) t.join();
    // An entry or exit lost while the area was being chosen would leave this sum different from 0.
    fprintf(stderr, "readers left, count %ld\n", static_cast<long>(ReadersInside(d, 0)));
  } else if (s == "destroy static") {
    // No callback thread: an owning domain would wait for this callback for ever.
    Domain::EnableCleanup();
    // Raw static storage lets the destructor be called by hand while the memory stays valid for
    // the callback still queued.
    alignas(Domain) static unsigned char storage[sizeof(Domain)];
    Domain* d = new (storage) Domain;
    std::atomic<int> ran{0};
    d->CallRaw(Increment, &ran);
    d->~Domain();
    fprintf(stderr, "destroyed ran=%d\n", ran.load());
  }
}

TEST_CASE("Start-up and misuse, each in a fresh process") {
  if (InChild()) return;
  struct Case {
    const char* scenario;
    bool aborts;
    const char* output;
  };
  const Case cases[] = {
      {"call before enable", true,
       "Check internal::CleanupEnabled() failed: did not call Domain::EnableCleanup"},
      // Also shows that the domain's own DomainInit replaced the start-up default.
      {"init twice", true,
       "Check !module_initializer_ran failed: Module initializer can only be called once."},
      // Callbacks queued before DomainInit wait for the thread, which starts once.
      {"enable, then init", false, "ran before init=0\nstarts=0011 ran=1\n"},
      {"init, then enable", false, "starts=0011 ran=1\n"},
      {"destroy static", false, "destroyed ran=0\n"},
      // Each run is one chance for a reader to meet the area still being chosen.
      {"first readers race", false, "readers left, count 0\n"},
      {"first readers race", false, "readers left, count 0\n"},
      {"first readers race", false, "readers left, count 0\n"},
      {"first readers race", false, "readers left, count 0\n"},
      {"first readers race", false, "readers left, count 0\n"},
  };
  for (const Case& c : cases) {
    const std::string scenario = c.scenario;
    CAPTURE(scenario);
    // The filter must match the helper's case name exactly; otherwise the child would run nothing
    // and its output would lack the expected text.
    testing::ChildResult r =
        RunSelf({{kScenarioVariable, c.scenario}},
                {"--source-file=*/rcu_test.cc", "--test-case=fresh process (exec'd helper)"});
    EXPECT_EQ(r.Aborted(), c.aborts);
    if (!c.aborts) EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.output.find(c.output), std::string::npos);
    if (r.output.find(c.output) == std::string::npos) MESSAGE(r.output);
  }
}

// ---------------------------------------------------------------------------------------------

constexpr int64_t kAlive = 0x5AFE5AFE5AFE;
constexpr int kSwapsPerWriter = 1500;
constexpr int kWriters = 2;

struct Version {
  int64_t magic = kAlive;
  int64_t id = 0;
};

// The domain under stress has static storage and no constructor.
constinit Domain stress_domain;
std::atomic<Version*> shared_version{nullptr};
// 2 writers with 1500 swaps each, plus the first version, make 3001 versions with ids 0 to 3000,
// which index `runs`.
constexpr int kVersions = kWriters * kSwapsPerWriter + 1;  // with the first
std::atomic<int> runs[kVersions];
std::atomic<int> released{0};
std::atomic<int> dead_seen{0};

// The id is read before the delete, and `released` is raised last, so that once the total is
// reached the counts in `runs` are complete. A version released twice would show a count of 2.
void Release(void* arg) {
  auto* v = static_cast<Version*>(arg);
  if (v->magic != kAlive) dead_seen.fetch_add(1);
  runs[v->id].fetch_add(1);
  v->magic = 0;
  delete v;
  released.fetch_add(1);
}

TEST_CASE("stress (exec'd helper)") {
  if (!InChild() || getenv(kScenarioVariable) != nullptr) return;
  StartCallbackThread();
  const std::vector<int> cpus = AllowedCpus();
  REQUIRE_FALSE(cpus.empty());
  shared_version.store(new Version{kAlive, 0});
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  const int num_readers = cpus.size() < 4 ? 4 : static_cast<int>(cpus.size());
  for (int t = 0; t < num_readers; ++t) {
    readers.emplace_back([&, t] {
      unsigned seed = static_cast<unsigned>(t) * 7919 + 1;
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // The version is loaded only after entering the section and last used before leaving it;
        // the domain guarantees its lifetime only in between.
        const Domain::Handle token = stress_domain.ReaderLock();
        const Version* v = shared_version.load(std::memory_order_acquire);
        if (v->magic != kAlive) dead_seen.fetch_add(1);
        if (++n % 64 == 0) {
          seed = seed * 1103515245 + 12345;
          // Uses the higher bits of the generator, since the low bits of one that wraps at a power
          // of two repeat after short periods.
          PinTo(cpus[(seed >> 16) % cpus.size()]);  // leave on another CPU
        }
        // The second check covers the time spent moving to another CPU, during which a writer may
        // have replaced this version and queued its release.
        if (v->magic != kAlive) dead_seen.fetch_add(1);
        stress_domain.ReaderUnlock(token);
      }
      reads.fetch_add(n);
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kSwapsPerWriter; ++i) {
        // The exchange hands each replaced pointer to one writer only, so no version is queued
        // twice, and it unlinks the version before CallRaw is told to release it. Writer 0 uses
        // ids 1 to 1500 and writer 1 uses 1501 to 3000.
        Version* old = shared_version.exchange(new Version{kAlive, 1 + w * kSwapsPerWriter + i});
        stress_domain.CallRaw(Release, old);
        // Pauses 15 times per writer, so that the swaps spread over several grace periods instead
        // of one burst.
        if (i % 100 == 0) usleep(1'000);
      }
    });
  }
  for (auto& t : writers) t.join();
  // Readers stop only after the writers are done, so that the swaps happen under constant reading.
  stop.store(true);
  for (auto& t : readers) t.join();
  // Every version but the last one shared is released, once.
  WaitFor(released, kVersions - 1);
  usleep(20'000);  // room for a second run of any callback
  const int64_t last = shared_version.load()->id;
  int not_once = 0;
  // Counts the versions whose number of releases is wrong: the one still shared must have 0, the
  // others 1.
  for (int i = 0; i < kVersions; ++i) not_once += runs[i].load() != (i == last ? 0 : 1);
  percpu::InitThreadCpuId();
  fprintf(stderr, "state=%d released=%d not_once=%d dead_seen=%d reads=%s\n",
          percpu::PerCpuState(), released.load(), not_once, dead_seen.load(),
          reads.load() > 0 ? "yes" : "no");
  // The readers have been joined, so the last version can be deleted directly without a grace
  // period.
  delete shared_version.load();
}

TEST_CASE("Readers and writers under stress, and every test, in each per-CPU mode") {
  if (InChild()) return;
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* mode;
  };
  // The default mode, then glibc told not to register its own restartable sequence area, which
  // must end in the same state, then restartable sequences disabled by the library's variable.
  const Case cases[] = {
      {{}, "state=2 "},
      {{{"GLIBC_TUNABLES", "glibc.pthread.rseq=0"}}, "state=2 "},
      {{{"DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES", "1"}}, "state=0 "},
  };
  const std::string want = "released=" + std::to_string(kWriters * kSwapsPerWriter) +
                           " not_once=0 dead_seen=0 reads=yes\n";
  for (const Case& c : cases) {
    const std::string mode = c.mode;
    CAPTURE(mode);
    // No case filter here: the child runs the whole file in that mode, with the stress helper
    // active because no scenario is set.
    testing::ChildResult r = RunSelf(c.env, {"--source-file=*/rcu_test.cc"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.output.find(std::string(c.mode) + want), std::string::npos);
    if (r.exit_status != 0 || r.output.find(c.mode) == std::string::npos) MESSAGE(r.output);
  }
}

}  // namespace
