/*
 * Exercises the per-CPU object stacks of PcmallocSlab, first step by step on one CPU and then
 * under concurrency. The single-CPU tests hand a zeroed block to a slab and pin the thread before
 * pushing, popping and resizing, because their exact counts hold only while it stays put. In the
 * stress run, unique tagged pointers travel between worker pockets, the slab and a shared
 * recovered list, and are counted at the end. That run happens in a re-executed copy of the test
 * binary, so each case gets its own environment and fence mode; the parent judges it by exit
 * status and printed text.
 */
#include "pcmalloc/internal/percpu_slab.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/internal/sysinfo.h"
#include "dunmerrick/api/base/percpu.h"
#include "pcmalloc/internal/percpu.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace subtle {
namespace percpu {
namespace {

constexpr size_t kSlabTestClasses = 172;
using TestSlab = PcmallocSlab<kSlabTestClasses>;
constexpr size_t kSlabTestBound = 8;

// Classes 1 to 4 may hold 8 objects each; class 0 and classes 5 to 171 get no slots. The stress
// run picks its classes from 1 to kStressClasses, so the two limits must stay in step.
size_t SmallBound(size_t c) { return c == 0 ? 0 : (c <= 4 ? kSlabTestBound : 0); }

// A slab block for every CPU at `shift`, zero-filled; unmapped when the test ends.
struct SlabBlock {
  // The region of CPU c starts c << shift bytes into the block, so the size follows from NumCPUs()
  // and not from the CPUs the thread may use. Fresh anonymous pages become resident only when
  // touched, which the page-counting test relies on.
  explicit SlabBlock(Shift shift)
      : bytes(static_cast<size_t>(core::base_internal::NumCPUs()) << shift) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    REQUIRE(p != MAP_FAILED);
    slabs = static_cast<TestSlab::Slabs*>(p);
  }
  ~SlabBlock() { munmap(slabs, bytes); }
  size_t bytes;
  TestSlab::Slabs* slabs;
};

// Keeps the calling thread on the CPU it runs on for the scope.
struct PinToCurrentCpu {
  PinToCurrentCpu() {
    // Each thread here calls IsFast before it pushes or pops, and the test ends at once if per-CPU
    // operation is unavailable.
    REQUIRE(IsFast());
    REQUIRE_EQ(sched_getaffinity(0, sizeof(old), &old), 0);
    cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // The thread may have moved since sched_getcpu, so the loop after this call yields until
    // CurrentCpu reports the chosen CPU. Without that agreement the tests could not compare
    // read_cpu with cpu.
    REQUIRE_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    while (CurrentCpu(kCpuIdOffset) != cpu) sched_yield();
  }
  ~PinToCurrentCpu() { sched_setaffinity(0, sizeof(old), &old); }
  cpu_set_t old;
  int cpu;
};

// Adding 1 keeps index 0 from becoming null, which Pop returns for an empty stack, and the shift
// leaves the low four bits clear: Token(0) is 16 and Token(7) is 128. The stress check inverts
// this mapping to find the index again.
void* Token(uintptr_t i) { return reinterpret_cast<void*>((i + 1) << 4); }

TEST_CASE("Slab push, pop and batches on the current CPU") {
  SlabBlock block(kMinSlabShift);
  TestSlab slab;
  slab.Init(block.slabs, kMinSlabShift, kCpuIdOffset);
  PinToCurrentCpu pin;
  const int cpu = pin.cpu;
  int read_cpu = -1;

  // A region never initialised: every push is full, every pop empty.
  EXPECT_FALSE(slab.Push(1, Token(0), &read_cpu));
  // A refused push still reports the CPU it ran on; the stress workers need that number to decide
  // where to grow.
  EXPECT_EQ(read_cpu, cpu);
  EXPECT_EQ(slab.Pop(1, &read_cpu), nullptr);
  EXPECT_EQ(slab.Grow(cpu, 1, 4, kSlabTestBound), 0u);

  // Initialising the region sets bounds but no capacity, so the next push still fails until Grow
  // grants slots.
  slab.InitCpu(cpu, SmallBound);
  EXPECT_EQ(slab.Capacity(cpu, 1), 0u);
  EXPECT_FALSE(slab.Push(1, Token(0), &read_cpu));
  EXPECT_EQ(slab.Grow(cpu, 1, 5, kSlabTestBound), 5u);
  // Capacity is 5 of 8 here, so a request for 5 more yields only 8 - 5 = 3. Grow returns what it
  // added, not what was asked for.
  EXPECT_EQ(slab.Grow(cpu, 1, 5, kSlabTestBound), 3u);  // up to the bound
  EXPECT_EQ(slab.Grow(cpu, 1, 5, kSlabTestBound), 0u);
  EXPECT_EQ(slab.Capacity(cpu, 1), kSlabTestBound);

  // PushBatch takes objects from the end of the batch, up to the free room.
  void* batch[12];
  for (uintptr_t i = 0; i < 12; ++i) batch[i] = Token(i);
  EXPECT_EQ(slab.PushBatch(1, batch, 3), 3u);  // tokens 2, 1, 0 (top is 0)
  EXPECT_EQ(slab.PushBatch(1, batch + 3, 9), 5u);  // room 5: tokens 11 … 7, top 7
  EXPECT_EQ(slab.Length(cpu, 1), kSlabTestBound);
  EXPECT_EQ(slab.PushBatch(1, batch, 1), 0u);  // full
  EXPECT_FALSE(slab.Push(1, Token(99), &read_cpu));

  // PopBatch returns the top first.
  void* out[16] = {};
  // From bottom to top the stack now holds tokens 2, 1, 0, 11, 10, 9, 8, 7. Reading it from the
  // top gives 7 and 8 here and the order in `want` further down.
  EXPECT_EQ(slab.PopBatch(1, out, 2), 2u);
  EXPECT_EQ(out[0], Token(7));
  EXPECT_EQ(out[1], Token(8));
  EXPECT(slab.Push(1, Token(50), &read_cpu));
  EXPECT_EQ(slab.Pop(1, &read_cpu), Token(50));
  // Asking for more than is stored is not an error: 8 - 2 = 6 objects remain, and the return value
  // says how much of `out` is valid.
  EXPECT_EQ(slab.PopBatch(1, out, 16), 6u);
  const void* want[] = {Token(9), Token(10), Token(11), Token(0), Token(1), Token(2)};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], want[i]);
  EXPECT_EQ(slab.PopBatch(1, out, 1), 0u);
  EXPECT_EQ(slab.Pop(1, &read_cpu), nullptr);

  // A class's first capacity: its one object comes back, then the stack is empty.
  EXPECT(slab.Push(2, Token(1), &read_cpu) == false);  // capacity 0
  EXPECT_EQ(slab.Grow(cpu, 2, 1, kSlabTestBound), 1u);
  EXPECT(slab.Push(2, Token(1), &read_cpu));
  EXPECT_EQ(slab.Pop(2, &read_cpu), Token(1));
  EXPECT_EQ(slab.Pop(2, &read_cpu), nullptr);

  // Shrink removes free slots only.
  EXPECT(slab.Push(2, Token(3), &read_cpu));
  EXPECT_FALSE(slab.Shrink(cpu, 2));  // full: no free slot
  EXPECT_EQ(slab.Pop(2, &read_cpu), Token(3));
  EXPECT(slab.Shrink(cpu, 2));
  EXPECT_EQ(slab.Capacity(cpu, 2), 0u);
}

// Resident 4 KiB pages of [p, p + bytes).
size_t ResidentPages(void* p, size_t bytes) {
  // mincore fills one byte per page and keeps residency in bit 0; the other bits are masked off
  // when counting. The start address must be page aligned, which the region start is.
  std::vector<unsigned char> v(bytes / 4096);
  REQUIRE_EQ(mincore(p, bytes, v.data()), 0);
  return static_cast<size_t>(std::count_if(v.begin(), v.end(), [](unsigned char c) {
    return (c & 1) != 0;
  }));
}

TEST_CASE("A region's stacks stay untouched until their class gets capacity") {
  SlabBlock block(kMaxSlabShift);
  // Small pages only: a huge page would make the whole region resident at the first write.
  REQUIRE_EQ(madvise(block.slabs, block.bytes, MADV_NOHUGEPAGE), 0);
  TestSlab slab;
  slab.Init(block.slabs, kMaxSlabShift, kCpuIdOffset);
  PinToCurrentCpu pin;
  const int cpu = pin.cpu;
  int read_cpu = -1;
  constexpr size_t kRegionBytes = size_t{1} << kMaxSlabShift;
  // Only this CPU's region is measured, since other regions of the block are never initialised in
  // this test.
  char* region = reinterpret_cast<char*>(block.slabs) + static_cast<size_t>(cpu) * kRegionBytes;
  // Every class but 0 has slots: the stacks spread over about 50 of the region's 64 pages.
  const auto wide = [](size_t c) -> size_t { return c == 0 ? 0 : 150; };
  // 171 classes of 150 eight-byte slots take 205200 bytes, about 50 pages. The check makes sure
  // the layout is large enough that touching the stacks at initialisation would show up in the
  // page count.
  REQUIRE(TestSlab::RegionBytes(wide) > kRegionBytes * 3 / 4);
  slab.InitCpu(cpu, wide);
  // 172 headers of 8 bytes are 1376 bytes, so they fit in the region's first page.
  EXPECT_EQ(ResidentPages(region, kRegionBytes), 1u);  // the headers

  // Capacity alone writes no slot; the first push makes its slot's page join the headers.
  const size_t c = 120;
  EXPECT_EQ(slab.Grow(cpu, c, 4, 150), 4u);
  EXPECT_EQ(ResidentPages(region, kRegionBytes), 1u);
  EXPECT(slab.Push(c, Token(5), &read_cpu));
  EXPECT_EQ(slab.Pop(c, &read_cpu), Token(5));
  EXPECT(ResidentPages(region, kRegionBytes) <= 2u);
}

TEST_CASE("PerCpuCmpxchg64 stores only on the named CPU and only over the old value") {
  PinToCurrentCpu pin;
  const int cpu = pin.cpu;
  intptr_t word = 5;
  // The result tells three outcomes apart: the named CPU means the store happened, -1 means the
  // old value did not match, and a different CPU number means the thread was running elsewhere.
  EXPECT_EQ(PcmallocSlab_Internal_PerCpuCmpxchg64(cpu, &word, 5, 6, kCpuIdOffset), cpu);
  EXPECT_EQ(word, 6);
  EXPECT_EQ(PcmallocSlab_Internal_PerCpuCmpxchg64(cpu, &word, 5, 7, kCpuIdOffset), -1);
  EXPECT_EQ(word, 6);
  // This number need not belong to an existing CPU, as it is only compared. The old value 6 does
  // match, so the CPU check alone is what keeps 8 from being stored.
  const int other = cpu + 1;
  EXPECT_EQ(PcmallocSlab_Internal_PerCpuCmpxchg64(other, &word, 6, 8, kCpuIdOffset), cpu);
  EXPECT_EQ(word, 6);
}

TEST_CASE("Locked headers, Drain and ShrinkOtherCache") {
  SlabBlock block(kMinSlabShift);
  TestSlab slab;
  slab.Init(block.slabs, kMinSlabShift, kCpuIdOffset);
  PinToCurrentCpu pin;
  const int cpu = pin.cpu;
  int read_cpu;
  slab.InitCpu(cpu, SmallBound);
  REQUIRE_EQ(slab.Grow(cpu, 1, 3, kSlabTestBound), 3u);
  REQUIRE_EQ(slab.Grow(cpu, 3, 4, kSlabTestBound), 4u);
  for (uintptr_t i = 0; i < 3; ++i) REQUIRE(slab.Push(1, Token(i), &read_cpu));
  REQUIRE(slab.Push(3, Token(10), &read_cpu));

  // ShrinkOtherCache on a full class with len 1 hands over the top object.
  std::vector<void*> handed;
  // Objects are copied out of the batch so that they can be compared after the call returns.
  auto collect = [&](size_t, void** batch, size_t n) {
    for (size_t i = 0; i < n; ++i) handed.push_back(batch[i]);
  };
  EXPECT_EQ(slab.ShrinkOtherCache(cpu, 1, 1, collect), 1u);
  EXPECT_EQ(handed, std::vector<void*>{Token(2)});
  EXPECT_EQ(slab.Capacity(cpu, 1), 2u);
  EXPECT_EQ(slab.Length(cpu, 1), 2u);
  handed.clear();
  // A class with free slots gives them up without handing anything over.
  EXPECT_EQ(slab.ShrinkOtherCache(cpu, 3, 2, collect), 2u);
  EXPECT(handed.empty());
  EXPECT_EQ(slab.Capacity(cpu, 3), 2u);

  struct Drained {
    size_t size_class, count, capacity;
    std::vector<void*> objects;
  };
  std::vector<Drained> drained;
  slab.Drain(cpu, [&](int c, size_t cls, void** batch, size_t n, size_t cap) {
    EXPECT_EQ(c, cpu);
    // Classes that had neither objects nor capacity are filtered out, leaving just the two that
    // were grown. Objects arrive bottom first, unlike the order PopBatch gives.
    if (n == 0 && cap == 0) return;
    drained.push_back({cls, n, cap, std::vector<void*>(batch, batch + n)});
  });
  REQUIRE_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].size_class, 1u);
  EXPECT_EQ(drained[0].capacity, 2u);
  EXPECT_EQ(drained[0].objects, (std::vector<void*>{Token(0), Token(1)}));
  EXPECT_EQ(drained[1].size_class, 3u);
  EXPECT_EQ(drained[1].capacity, 2u);
  EXPECT_EQ(drained[1].objects, std::vector<void*>{Token(10)});
  for (size_t c = 0; c < kSlabTestClasses; ++c) {
    EXPECT_EQ(slab.Length(cpu, c), 0u);
    EXPECT_EQ(slab.Capacity(cpu, c), 0u);
  }

  // A locked header refuses pushes, pops and capacity steps.
  REQUIRE_EQ(slab.Grow(cpu, 1, 2, kSlabTestBound), 2u);
  REQUIRE(slab.Push(1, Token(5), &read_cpu));
  // Addresses the upper 32 bits of class 1's header as a uint32_t index: 8 bytes into this CPU's
  // region, divided by 4, plus 1 for the upper half. For CPU 0 that is index 3, byte 12.
  auto* header = reinterpret_cast<uint32_t*>(block.slabs) +
                 ((static_cast<size_t>(cpu) << kMinSlabShift) + 8) / 4 + 1;
  // The half is restored afterwards, and the last Pop shows that the refused operations left the
  // stored token in place.
  const uint32_t saved = *header;
  *header = static_cast<uint32_t>(kLockedUpperHalf);
  EXPECT_FALSE(slab.Push(1, Token(6), &read_cpu));
  EXPECT_EQ(slab.Pop(1, &read_cpu), nullptr);
  EXPECT_EQ(slab.Grow(cpu, 1, 1, kSlabTestBound), 0u);
  EXPECT_FALSE(slab.Shrink(cpu, 1));
  *header = saved;
  EXPECT_EQ(slab.Pop(1, &read_cpu), Token(5));
}

// ---- stress ----

constexpr int kStressWorkers = 8;
constexpr size_t kStressTokensPerWorker = 400;
constexpr size_t kStressClasses = 4;
constexpr int kStressMillis = 1500;

// Returns an empty list when the mask cannot be read; the migrator then moves no threads.
std::vector<int> StressAllowedCpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

// Does nothing on purpose: a handler must exist because the default action of SIGALRM ends the
// process, while the delivery itself interrupts threads in the middle of slab operations.
void StressAlarm(int) {}

// Workers hop CPUs and push and pop unique tokens while another thread drains, shrinks and
// resizes; every token must come back exactly once. Prints "tokens=exact" when it holds.
void RunSlabStress() {
  REQUIRE(IsFast());
  const int num_cpus = core::base_internal::NumCPUs();
  SlabBlock small(kMinSlabShift);
  SlabBlock large(kMinSlabShift + 1);
  TestSlab slab;
  // Every region is set up before Init installs the block and before any thread starts, so no
  // worker can meet a half-built region.
  for (int cpu = 0; cpu < num_cpus; ++cpu) {
    TestSlab::InitCpuImpl(small.slabs, kMinSlabShift, cpu, kCpuIdOffset, SmallBound);
  }
  slab.Init(small.slabs, kMinSlabShift, kCpuIdOffset);

  // One lock per CPU, held around operations on that CPU's cache from outside. Workers never take
  // them, so their pushes and pops really do race with the upkeep thread.
  std::vector<std::mutex> cpu_locks(static_cast<size_t>(num_cpus));
  std::mutex recovered_lock;
  std::vector<void*> recovered;
  auto recover = [&](void** batch, size_t n) {
    std::lock_guard<std::mutex> l(recovered_lock);
    recovered.insert(recovered.end(), batch, batch + n);
  };

  struct sigaction sa = {};
  sa.sa_handler = StressAlarm;
  sa.sa_flags = SA_RESTART;
  REQUIRE_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
  // Interval and first expiry are both 100 microseconds.
  itimerval timer = {{0, 100}, {0, 100}};
  REQUIRE_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  // Zero marks a worker that has not published its thread id yet; the migrator skips it.
  std::vector<std::atomic<pid_t>> tids(kStressWorkers);
  std::vector<std::vector<void*>> pockets(kStressWorkers);
  std::vector<std::thread> workers;
  for (int t = 0; t < kStressWorkers; ++t) {
    workers.emplace_back([&, t] {
      if (!IsFast()) abort();
      tids[static_cast<size_t>(t)].store(static_cast<pid_t>(gettid()));
      std::vector<void*>& pocket = pockets[static_cast<size_t>(t)];
      for (size_t i = 0; i < kStressTokensPerWorker; ++i) {
        // Workers get disjoint ranges of 400 tokens: worker 0 starts with 0 to 399, worker 7 with
        // 2800 to 3199.
        pocket.push_back(Token(static_cast<uintptr_t>(t) * kStressTokensPerWorker + i));
      }
      unsigned seed = static_cast<unsigned>(t) * 7919 + 1;
      void* buffer[8];
      while (!stop.load(std::memory_order_relaxed)) {
        // The low bits of this generator repeat quickly (bit 0 just alternates), so every choice
        // is taken from bit 8 upwards.
        seed = seed * 1103515245 + 12345;
        const size_t cls = 1 + (seed >> 8) % kStressClasses;
        int cpu;
        switch ((seed >> 16) % 4) {
          case 0:
            if (!pocket.empty()) {
              // The token leaves the pocket only after a successful push, so it has one owner at a
              // time. On failure `cpu` names the CPU whose stack was full, and the result of Grow
              // is ignored because a later push simply tries again.
              if (slab.Push(cls, pocket.back(), &cpu)) {
                pocket.pop_back();
              } else {
                slab.Grow(cpu, cls, 2, kSlabTestBound);
              }
            }
            break;
          case 1:
            if (void* p = slab.Pop(cls, &cpu); p != nullptr) pocket.push_back(p);
            break;
          case 2:
            if (pocket.size() >= 4) {
              // PushBatch consumes from the end of the batch, so the accepted tokens are exactly
              // the pocket's last n. With 10 tokens and 3 accepted, indices 7 to 9 are gone and
              // resizing to 7 keeps the rest.
              const size_t n = slab.PushBatch(cls, pocket.data() + pocket.size() - 4, 4);
              pocket.resize(pocket.size() - n);
            }
            break;
          default: {
            // The request ranges from 1 to 8, the size of `buffer`.
            const size_t n = slab.PopBatch(cls, buffer, 1 + (seed >> 20) % 8);
            pocket.insert(pocket.end(), buffer, buffer + n);
            break;
          }
        }
        // Drains and resizes move tokens to the recovered list, so a worker that has run dry takes
        // up to 16 back. Copying and removing happen under one lock, or two workers could take the
        // same token.
        if (pocket.empty()) {
          std::lock_guard<std::mutex> l(recovered_lock);
          const size_t n = std::min<size_t>(recovered.size(), 16);
          pocket.insert(pocket.end(), recovered.end() - static_cast<ptrdiff_t>(n), recovered.end());
          recovered.resize(recovered.size() - n);
        }
      }
    });
  }

  const std::vector<int> allowed = StressAllowedCpus();
  std::thread migrator([&] {
    unsigned seed = 3;
    while (!done.load()) {
      for (auto& tid : tids) {
        const pid_t id = tid.load();
        if (id == 0 || allowed.empty()) continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        seed = seed * 1103515245 + 12345;
        CPU_SET(allowed[(seed >> 16) % allowed.size()], &set);
        sched_setaffinity(id, sizeof(set), &set);
      }
      usleep(200);
    }
  });

  // These plain counters are written by the upkeep thread alone and read after it is joined;
  // upkeep_ops is atomic because the main thread polls it meanwhile.
  int drains = 0, shrinks = 0, resizes = 0;
  std::atomic<int> upkeep_ops{0};
  std::vector<char> begins;
  std::thread upkeep([&] {
    if (!IsFast()) abort();
    unsigned seed = 11;
    bool on_small = true;
    while (!stop.load()) {
      seed = seed * 1103515245 + 12345;
      const int cpu = allowed[(seed >> 8) % allowed.size()];
      // Every kind of operation within each eight: the fallback fences are slow.
      switch (upkeep_ops.load() % 8) {
        case 0: {
          // A resize replaces the block for all CPUs, so it holds every CPU's lock, where the
          // other operations need just one.
          for (auto& l : cpu_locks) l.lock();
          // The target is the block not in use, and the shift must be the one it was sized for.
          // on_small starts true to match the Init call and flips after each resize.
          SlabBlock* to = on_small ? &large : &small;
          const Shift shift = on_small ? kMinSlabShift + 1 : kMinSlabShift;
          slab.ResizeSlabs(
              shift, to->slabs,
              [&](size_t n, std::align_val_t) {
                begins.resize(n);
                return static_cast<void*>(begins.data());
              },
              SmallBound,
              [](int) { return true; },
              [&](int, size_t, void** batch, size_t n, size_t) { recover(batch, n); });
          on_small = !on_small;
          for (auto& l : cpu_locks) l.unlock();
          ++resizes;
          break;
        }
        case 1:
        case 2: {
          std::lock_guard<std::mutex> l(cpu_locks[static_cast<size_t>(cpu)]);
          slab.Drain(cpu, [&](int, size_t, void** batch, size_t n, size_t) { recover(batch, n); });
          ++drains;
          break;
        }
        default: {
          std::lock_guard<std::mutex> l(cpu_locks[static_cast<size_t>(cpu)]);
          const size_t cls = 1 + (seed >> 20) % kStressClasses;
          slab.ShrinkOtherCache(cpu, cls, 1 + (seed >> 24) % 4,
                                [&](size_t, void** batch, size_t n) { recover(batch, n); });
          ++shrinks;
          break;
        }
      }
      upkeep_ops.fetch_add(1);
      usleep(50);
    }
  });

  // The alarms cut every sleep short: wait for the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStressMillis);
  // ... and for a few upkeep operations of each kind, however slow the fences are.
  const auto limit = deadline + std::chrono::seconds(60);
  // Runs for at least 1500 ms and then until 16 operations are done, giving up 60 seconds after
  // the deadline. Sixteen operations are two rounds of eight: 2 resizes, 4 drains and 10 shrinks.
  while (std::chrono::steady_clock::now() < limit &&
         (std::chrono::steady_clock::now() < deadline || upkeep_ops.load() < 16)) {
    usleep(10000);
  }
  // Workers and upkeep stop first, while the migrator keeps moving threads until they have been
  // joined. After that nothing touches the slab, the pockets or the recovered list but this
  // thread, so the final count needs no locks.
  stop.store(true);
  for (auto& w : workers) w.join();
  upkeep.join();
  done.store(true);
  migrator.join();
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  // Ignoring the signal, unlike restoring its default action, cannot end the process if a last
  // alarm is still pending.
  signal(SIGALRM, SIG_IGN);

  // Whatever is left in the slab comes back through a final drain of every CPU.
  for (int cpu = 0; cpu < num_cpus; ++cpu) {
    slab.Drain(cpu, [&](int, size_t, void** batch, size_t n, size_t) { recover(batch, n); });
  }
  std::vector<int> seen(kStressWorkers * kStressTokensPerWorker, 0);
  bool valid = true;
  auto count = [&](void* p) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    // Rejects values that are no token before they are used as an index: v >> 4 must lie in 1 to
    // 3200, and Token(3199) is 51200, giving index 3199. A count of 0 then means a lost token and
    // 2 a duplicated one.
    if ((v & 15) != 0 || (v >> 4) == 0 || (v >> 4) > seen.size()) {
      valid = false;
      return;
    }
    ++seen[(v >> 4) - 1];
  };
  for (const auto& pocket : pockets) {
    for (void* p : pocket) count(p);
  }
  for (void* p : recovered) count(p);
  const bool exact = valid && std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; });
  // The parent process searches for this text and for the area line, so their wording must match
  // what it looks for.
  fprintf(stderr, "drains=%d shrinks=%d resizes=%d tokens=%s\n", drains, shrinks, resizes,
          exact ? "exact" : "wrong");
  EXPECT(exact);
  EXPECT(drains > 0);
  EXPECT(resizes > 0);
}

TEST_CASE("slab stress (exec'd helper)") {
  const char* mode = getenv("PCMALLOC_SLAB_STRESS");
  // In an ordinary run the variable is unset and the case passes without doing anything; only the
  // re-executed child gets past this point.
  if (mode == nullptr) return;
  // The fence mode is chosen before the slab exists, so the whole run uses it.
  if (strcmp(mode, "fallback") == 0) percpu_internal::ForceFallbackFencesForTesting(true);
  REQUIRE(IsFast());
  fprintf(stderr, "area=%s upstream=%d\n",
          CurrentArea() == &__rseq_abi ? "own" : "library", UsingUpstreamFence());
  RunSlabStress();
}

// Starts the binary afresh because glibc reads GLIBC_TUNABLES at program start; setting it in a
// running process would have no effect.
testing::ChildResult RunSlabStressIn(const char* mode, const char* tunables) {
  return testing::RunInChild(
      [&] {
        std::string self(4096, '\0');
        // readlink writes no terminating zero, so the returned length trims the string. Exit code
        // 90 marks a failure here and 91 a failed exec.
        const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
        if (n <= 0) _exit(90);
        self.resize(static_cast<size_t>(n));
        // Drops an inherited setting first, so a case without tunables really runs with glibc's
        // defaults.
        unsetenv("GLIBC_TUNABLES");
        if (tunables != nullptr) setenv("GLIBC_TUNABLES", tunables, 1);
        setenv("PCMALLOC_SLAB_STRESS", mode, 1);
        // The filter must repeat the helper case's name exactly. If they drift apart no stress
        // runs, and the parent fails because "tokens=exact" is missing.
        const char* argv[] = {self.c_str(), "--test-case=slab stress (exec'd helper)",
                              "--no-version", "--minimal", nullptr};
        execv(self.c_str(), const_cast<char* const*>(argv));
        _exit(91);
      },
      120);
}

TEST_CASE("Slab tokens survive CPU hops, signals, drains, shrinks and resizes exactly once") {
  struct Case {
    const char* mode;
    const char* tunables;
    const char* area;
  };
  // Setting glibc.pthread.rseq=0 keeps glibc from registering its own rseq area, so the second
  // case covers the library's own one. The fallback case still expects upstream=1; only its mode
  // differs from the first.
  const Case cases[] = {
      {"kernel", nullptr, "area=library upstream=1"},
      {"kernel", "glibc.pthread.rseq=0", "area=own upstream=1"},
      {"fallback", nullptr, "area=library upstream=1"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.mode);
    CAPTURE(c.tunables);
    const testing::ChildResult r = RunSlabStressIn(c.mode, c.tunables);
    CAPTURE(r.output);
    EXPECT_EQ(r.exit_status, 0);
    // Confirms that the child ran in the intended configuration, so a case cannot pass by quietly
    // using another area.
    EXPECT_NE(r.output.find(c.area), std::string::npos);
    EXPECT_NE(r.output.find("tokens=exact"), std::string::npos);
  }
}

}  // namespace
}  // namespace percpu
}  // namespace subtle
}  // namespace pcmalloc_internal
}  // namespace pcmalloc
