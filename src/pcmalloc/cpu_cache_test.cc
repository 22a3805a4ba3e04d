#include "pcmalloc/cpu_cache.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pcmalloc/static_vars.h"
#include "testing/test.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace cpu_cache_internal {
namespace {

// A transfer cache that never runs dry (unless told to) and records what comes back.
struct FakeTransfer {
  static inline uintptr_t next_object = 0;
  static inline size_t removed = 0;
  static inline bool empty = false;
  static inline std::vector<std::pair<size_t, void*>> inserted;
  static inline uint64_t budget = 1572864;
  static inline size_t batch = 32;
  static inline std::vector<void*> allocations;
  static inline bool dynamic = false;
  static inline int64_t arena_allocated = 0;
  static inline int64_t arena_nonresident = 0;

  static void Reset() {
    next_object = 0x100000;
    removed = 0;
    empty = false;
    inserted.clear();
    budget = 1572864;
    batch = 32;
    dynamic = false;
    arena_allocated = 0;
    arena_nonresident = 0;
  }
};

struct FakeForwarder {
  // Memory with garbage in it: the cache must clear what it relies on.
  static void* Alloc(size_t size, std::align_val_t alignment) {
    const size_t bytes = (size + 4095) & ~size_t{4095};
    void* p = aligned_alloc(static_cast<size_t>(alignment), bytes);
    auto* bytes_of = static_cast<unsigned char*>(p);
    for (size_t i = 0; i < bytes; ++i) bytes_of[i] = static_cast<unsigned char>(i * 37 + 11);
    FakeTransfer::allocations.push_back(p);
    return p;
  }
  static size_t class_to_size(size_t c) { return c == 0 ? 0 : 16 * (c % kNumBaseClasses + 1); }
  static size_t num_objects_to_move(size_t) { return FakeTransfer::batch; }
  static core::Span<const size_t> cold_size_classes() { return {}; }
  static uint64_t max_per_cpu_cache_size() { return FakeTransfer::budget; }
  static bool dynamic_slab_enabled() { return FakeTransfer::dynamic; }
  static double dynamic_slab_grow_threshold() { return 0.9; }
  static double dynamic_slab_shrink_threshold() { return 0.4; }
  static void* AllocReportedImpending(size_t size, std::align_val_t alignment) {
    FakeTransfer::arena_allocated -= static_cast<int64_t>(size);
    return Alloc(size, alignment);
  }
  static void ArenaUpdateAllocatedAndNonresident(int64_t allocated, int64_t nonresident) {
    FakeTransfer::arena_allocated += allocated;
    FakeTransfer::arena_nonresident += nonresident;
  }
  static void ShrinkToUsageLimit() {}
  static bool bypasses_cpu_cache(size_t) { return false; }
  static int RemoveRange(size_t, void** batch, int n) {
    if (FakeTransfer::empty) return 0;
    for (int i = 0; i < n; ++i) {
      batch[i] = reinterpret_cast<void*>(FakeTransfer::next_object);
      FakeTransfer::next_object += 16;
    }
    FakeTransfer::removed += static_cast<size_t>(n);
    return n;
  }
  static void InsertRange(size_t c, core::Span<void*> batch) {
    for (void* p : batch) FakeTransfer::inserted.emplace_back(c, p);
  }
};

// A fresh cache on the current CPU, which the thread keeps for the test.
template <typename Forwarder = FakeForwarder>
struct CacheFixtureFor {
  CacheFixtureFor() {
    FakeTransfer::Reset();
    REQUIRE(subtle::percpu::IsFast());
    REQUIRE_EQ(sched_getaffinity(0, sizeof(old), &old), 0);
    cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    REQUIRE_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    while (subtle::percpu::CurrentCpu(subtle::percpu::kCpuIdOffset) != cpu) sched_yield();
  }
  ~CacheFixtureFor() {
    sched_setaffinity(0, sizeof(old), &old);
    for (void* p : FakeTransfer::allocations) free(p);
    FakeTransfer::allocations.clear();
  }
  void Activate() { cache.Activate(); }
  uint16_t successive(size_t c) {
    return ClassState::successive(cache.record(cpu)->class_state[c]);
  }

  cpu_set_t old;
  int cpu;
  CpuCache<Forwarder> cache;
};
using CacheFixture = CacheFixtureFor<>;

// Two classes of larger objects: 40 KiB, above the large-object size, and 32 KiB, at it.
constexpr size_t kLargeTestClass = 7;
constexpr size_t kLargestOrdinaryTestClass = 8;
constexpr size_t kAboveCpuBytesTestClass = 9;
struct LargeObjectForwarder : FakeForwarder {
  static size_t class_to_size(size_t c) {
    if (c == kLargeTestClass) return 40960;
    if (c == kLargestOrdinaryTestClass) return kLargeObjectSize;
    if (c == kAboveCpuBytesTestClass) return 98304;
    return FakeForwarder::class_to_size(c);
  }
};

// The fake forwarder over fresh mappings, which read as zero and say so.
struct ZeroMemoryForwarder : FakeForwarder {
  static constexpr bool kAllocReadsAsZero = true;
  static inline std::vector<std::pair<void*, size_t>> mappings;
  static void* Alloc(size_t size, std::align_val_t) {
    const size_t bytes = (size + 4095) & ~size_t{4095};
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    REQUIRE(p != MAP_FAILED);
    mappings.emplace_back(p, bytes);
    return p;
  }
};

constexpr size_t kCacheTestClass = 5;       // a small class: bound 2048 at shift 18
constexpr size_t kCacheTestColdClass = 100;  // a cold class outside the (empty) cold list

TEST_CASE("The first underflow on a fresh CPU grows the class by a batch and keeps b - 1") {
  CacheFixture f;
  f.Activate();
  void* p = f.cache.Allocate(kCacheTestClass);
  EXPECT_EQ(p, reinterpret_cast<void*>(0x100000 + 16 * 31));  // the batch's last object
  EXPECT_EQ(FakeTransfer::removed, 32u);
  EXPECT_EQ(f.cache.slab().Capacity(f.cpu, kCacheTestClass), 32u);
  EXPECT_EQ(f.cache.slab().Length(f.cpu, kCacheTestClass), 31u);
  EXPECT(f.cache.record(f.cpu)->populated);
  // The initial state records an underflow, so the first one already counts as successive.
  EXPECT_EQ(f.successive(kCacheTestClass), 1);
  EXPECT_EQ(f.cache.record(f.cpu)->available.load(),
            1572864u - 32 * FakeForwarder::class_to_size(kCacheTestClass));
  // The rest of the batch went onto the stack last-first: its first object is on top.
  EXPECT_EQ(f.cache.Allocate(kCacheTestClass), reinterpret_cast<void*>(0x100000));
  EXPECT_EQ(FakeTransfer::removed, 32u);
}

TEST_CASE("A CPU keeps 64 KiB of a class of large objects, none of an object above 64 KiB") {
  static_assert(ObjectBound(kMediumObjectSize) == ~size_t{0});
  static_assert(ObjectBound(kLargeObjectSize) == kMediumObjectCpuBytes / kLargeObjectSize);
  static_assert(ObjectBound(kLargeObjectSize + 8192) == 1);
  static_assert(ObjectBound(kLargeObjectCpuBytes) == 1);
  static_assert(ObjectBound(kLargeObjectCpuBytes + 8192) == 0);
  static_assert(ObjectBound(kLargeObjectCpuBytes + 8192, kLargeObjectSteadyCpuBytes) == 2);
  static_assert(ObjectBound(kMaxSize) == 0);
  static_assert(ObjectBound(kMaxSize, kLargeObjectSteadyCpuBytes) == 0);
  CacheFixtureFor<LargeObjectForwarder> f;
  FakeTransfer::batch = 2;
  f.Activate();
  // Underflows and overflows alternate in runs, the pattern that grows a class the most.
  for (size_t c : {kLargeTestClass, kLargestOrdinaryTestClass, kAboveCpuBytesTestClass}) {
    for (int round = 0; round < 8; ++round) {
      std::vector<void*> held;
      for (int i = 0; i < 6; ++i) held.push_back(f.cache.Allocate(c));
      for (void* p : held) f.cache.Deallocate(p, c);
    }
  }
  EXPECT_EQ(f.cache.slab().Capacity(f.cpu, kLargeTestClass), 1u);
  EXPECT_GT(f.cache.slab().Capacity(f.cpu, kLargestOrdinaryTestClass), 2u);
  // Every 96 KiB object freed went on to the transfer cache; none waits on the CPU.
  EXPECT_EQ(f.cache.slab().Capacity(f.cpu, kAboveCpuBytesTestClass), 0u);
  EXPECT_EQ(f.cache.slab().Length(f.cpu, kAboveCpuBytesTestClass), 0u);
  size_t returned = 0;
  for (const auto& [size_class, object] : FakeTransfer::inserted) {
    returned += size_class == kAboveCpuBytesTestClass;
  }
  EXPECT_EQ(returned, 8u * 6u);
}

// Classes of 8 KiB, at the medium-object size, and of 12 KiB and 32 KiB above it (ordinary
// classes: bound 133 at the largest slab).
struct MediumObjectForwarder : FakeForwarder {
  static size_t class_to_size(size_t c) {
    if (c == 20) return kMediumObjectSize;
    if (c == 21) return 12288;
    if (c == 22) return kLargeObjectSize;
    return FakeForwarder::class_to_size(c);
  }
};

TEST_CASE("A CPU keeps 128 KiB of a class of medium objects; one of 8 KiB is not bounded so") {
  struct Case {
    const char* name;
    size_t size_class;
    size_t capacity;  // the class's capacity after the rounds
  };
  // Each round allocates 24 objects and frees them: a burst that grows an unbounded class to
  // hold it all.
  const Case cases[] = {
      {"8 KiB: as many as a round holds", 20, 24},
      {"12 KiB: 128 KiB' worth", 21, kMediumObjectCpuBytes / 12288},
      {"32 KiB: 128 KiB' worth", 22, kMediumObjectCpuBytes / kLargeObjectSize},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CacheFixtureFor<MediumObjectForwarder> f;
    FakeTransfer::batch = 2;
    f.Activate();
    PerCpuRecord* r = f.cache.record(f.cpu);
    const size_t size = MediumObjectForwarder::class_to_size(c.size_class);
    for (int round = 0; round < 16; ++round) {
      std::vector<void*> held;
      for (int i = 0; i < 24; ++i) held.push_back(f.cache.Allocate(c.size_class));
      for (void* p : held) f.cache.Deallocate(p, c.size_class);
    }
    EXPECT_EQ(f.cache.slab().Capacity(f.cpu, c.size_class), c.capacity);
    // What the stack could not hold went back to the transfer cache, and the budget stays whole.
    const size_t held = f.cache.slab().Length(f.cpu, c.size_class);
    EXPECT_LE(held, c.capacity);
    EXPECT_EQ(FakeTransfer::removed - FakeTransfer::inserted.size(), held);
    EXPECT_EQ(r->available.load() + c.capacity * size, r->capacity.load());
  }
}

TEST_CASE("After 1024 swings of large classes a CPU gives each 192 KiB and grows its budget") {
  enum class Pattern { kSwing, kAllocateOnly, kFreeOnly };
  struct Case {
    const char* name;
    size_t size_class;
    Pattern pattern;
    bool steady;         // whether the CPU's start-up ends
    size_t capacity;     // the class's capacity at the end
  };
  const Case cases[] = {
      {"a large class swinging from full to empty", kLargeTestClass, Pattern::kSwing, true,
       kLargeObjectSteadyCpuBytes / 40960},
      {"a large class only allocated", kLargeTestClass, Pattern::kAllocateOnly, false, 1},
      {"a large class only freed", kLargeTestClass, Pattern::kFreeOnly, false, 1},
      {"a class at the large-object size swinging", kLargestOrdinaryTestClass, Pattern::kSwing,
       false, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CacheFixtureFor<LargeObjectForwarder> f;
    FakeTransfer::batch = 2;
    f.Activate();
    PerCpuRecord* r = f.cache.record(f.cpu);
    const size_t size = LargeObjectForwarder::class_to_size(c.size_class);
    uintptr_t next_free = 0x40000000;
    // Each round moves six objects one way, or out and back; a swing is the first underflow
    // after an overflow, so the swinging rounds after the first add one each.
    auto round = [&] {
      std::vector<void*> held;
      if (c.pattern != Pattern::kFreeOnly) {
        for (int i = 0; i < 6; ++i) held.push_back(f.cache.Allocate(c.size_class));
      }
      if (c.pattern == Pattern::kSwing) {
        for (void* p : held) f.cache.Deallocate(p, c.size_class);
      } else if (c.pattern == Pattern::kFreeOnly) {
        for (int i = 0; i < 6; ++i, next_free += size) {
          f.cache.Deallocate(reinterpret_cast<void*>(next_free), c.size_class);
        }
      }
    };
    for (uint32_t i = 0; i < kLargeSteadySwings; ++i) round();
    // One swing short: the start-up bound and budget still hold.
    const bool counted = c.pattern == Pattern::kSwing && c.size_class == kLargeTestClass;
    EXPECT_EQ(r->large_swings.load(), counted ? kLargeSteadySwings - 1 : 0u);
    EXPECT(!r->large_steady.load());
    EXPECT_EQ(r->capacity.load(), FakeTransfer::budget);
    if (c.capacity != 0) EXPECT_EQ(f.cache.slab().Capacity(f.cpu, c.size_class), 1u);
    // The next swing ends the start-up; the class grows on the swings after it.
    round();
    EXPECT_EQ(r->large_steady.load(), c.steady);
    const uint64_t grown = c.steady ? kLargeObjectSteadyBudget : 0;
    EXPECT_EQ(r->capacity.load(), FakeTransfer::budget + grown);
    for (int i = 0; i < 8; ++i) round();
    EXPECT_EQ(r->capacity.load(), FakeTransfer::budget + grown);
    if (c.capacity != 0) EXPECT_EQ(f.cache.slab().Capacity(f.cpu, c.size_class), c.capacity);
    // The budget stays whole: what the class holds and what is left add up to it.
    EXPECT_EQ(r->available.load() + f.cache.slab().Capacity(f.cpu, c.size_class) * size,
              r->capacity.load());
  }
}

TEST_CASE("Misses with no budget and nothing to steal move one object each") {
  CacheFixture f;
  FakeTransfer::budget = 0;
  f.Activate();
  EXPECT_NE(f.cache.Allocate(kCacheTestClass), nullptr);
  EXPECT_EQ(FakeTransfer::removed, 1u);
  EXPECT_EQ(f.cache.slab().Length(f.cpu, kCacheTestClass), 0u);
  void* freed = reinterpret_cast<void*>(0x5000);
  f.cache.Deallocate(freed, kCacheTestClass);
  REQUIRE_EQ(FakeTransfer::inserted.size(), 1u);
  EXPECT_EQ(FakeTransfer::inserted[0].second, freed);
}

TEST_CASE("A class with bound 0 is served one object per miss in both directions") {
  CacheFixture f;
  f.Activate();
  REQUIRE_EQ(f.cache.class_max_capacity(kCacheTestColdClass), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(f.cache.Allocate(kCacheTestColdClass), nullptr);
    EXPECT_EQ(FakeTransfer::removed, static_cast<size_t>(i + 1));
    f.cache.Deallocate(reinterpret_cast<void*>(0x8000 + 16 * i), kCacheTestColdClass);
    EXPECT_EQ(FakeTransfer::inserted.size(), static_cast<size_t>(i + 1));
  }
  EXPECT_EQ(f.cache.slab().Capacity(f.cpu, kCacheTestColdClass), 0u);
}

TEST_CASE("The first overflow of a class grows it by one slot and sends only the freed object") {
  CacheFixture f;
  f.Activate();
  void* freed = reinterpret_cast<void*>(0x7000);
  f.cache.Deallocate(freed, kCacheTestClass);
  REQUIRE_EQ(FakeTransfer::inserted.size(), 1u);
  EXPECT_EQ(FakeTransfer::inserted[0].second, freed);
  EXPECT_EQ(f.cache.slab().Capacity(f.cpu, kCacheTestClass), 1u);
  EXPECT_EQ(f.cache.slab().Length(f.cpu, kCacheTestClass), 0u);
  // The slot is now free: the next free stays on the CPU.
  f.cache.Deallocate(reinterpret_cast<void*>(0x7010), kCacheTestClass);
  EXPECT_EQ(FakeTransfer::inserted.size(), 1u);
}

TEST_CASE("Miss sizes: successive misses on a large stack move more, and a flip grows") {
  CacheFixture f;
  f.Activate();
  auto& slab = f.cache.slab();
  (void)f.cache.Allocate(kCacheTestClass);  // initialises the CPU; capacity 32
  PerCpuRecord* r = f.cache.record(f.cpu);
  REQUIRE_EQ(slab.Grow(f.cpu, kCacheTestClass, 168, 2048), 168u);  // capacity 200
  struct Case {
    bool last_overflow;
    uint16_t successive;
    bool overflow;
    size_t want;
  };
  const Case cases[] = {
      {false, 2, false, 96},  // 32 * min((200 / 32 + 1) / 2, 2^3)
      {false, 0, false, 64},  // 32 * min(3, 2^1)
      {true, 5, true, 96},    // 32 * min(3, 2^6)
      {true, 5, false, 32},   // a flip: successive starts again
  };
  for (const Case& c : cases) {
    CAPTURE(c.successive);
    CAPTURE(c.overflow);
    r->class_state[kCacheTestClass] = ClassState::Make(c.last_overflow, 0, c.successive);
    const size_t cap = slab.Capacity(f.cpu, kCacheTestClass);
    EXPECT_EQ(f.cache.UpdateCapacity(f.cpu, kCacheTestClass, 32, c.overflow, nullptr), c.want);
    if (c.last_overflow && !c.overflow) {
      // An underflow right after an overflow grows even a large stack, by up to a batch.
      EXPECT_EQ(slab.Capacity(f.cpu, kCacheTestClass), cap + 32);
    } else {
      EXPECT_EQ(slab.Capacity(f.cpu, kCacheTestClass), cap);
    }
  }
}

TEST_CASE("Stealing takes capacity from idle classes of the same CPU") {
  CacheFixture f;
  const size_t size = FakeForwarder::class_to_size(kCacheTestClass);
  FakeTransfer::budget = 64 * size;
  f.Activate();
  (void)f.cache.Allocate(kCacheTestClass);  // capacity 32, half the budget
  (void)f.cache.Allocate(kCacheTestClass + 1);
  const size_t other = f.cache.slab().Capacity(f.cpu, kCacheTestClass + 1);
  REQUIRE(other > 0);
  // Idle ticks build up on each pass until the class is stolen from.
  ObjectsToReturn to_return;
  size_t got = 0;
  for (int pass = 0; pass < 8 && got == 0; ++pass) {
    got = f.cache.Steal(f.cpu, kCacheTestClass + 2, size, &to_return);
  }
  EXPECT(got > 0);
  const size_t after = f.cache.slab().Capacity(f.cpu, kCacheTestClass) +
                       f.cache.slab().Capacity(f.cpu, kCacheTestClass + 1);
  EXPECT_EQ(after, 32 + other - 1);
}

TEST_CASE("A steal round wraps from the last bounded class to the first; its cursor follows") {
  CacheFixture f;
  const size_t size = FakeForwarder::class_to_size(1);
  FakeTransfer::budget = 64 * size;
  f.Activate();
  (void)f.cache.Allocate(1);  // capacity 32 for class 1, the only class holding any
  const size_t last_bounded = kNumBaseClasses - 1;
  REQUIRE(f.cache.class_max_capacity(last_bounded) > 0);
  REQUIRE_EQ(f.cache.class_max_capacity(last_bounded + 1), 0);
  ObjectsToReturn to_return;
  f.cache.record(f.cpu)->steal_cursor = last_bounded;
  size_t got = 0;
  int passes = 0;
  while (got == 0 && passes < 8) {
    got = f.cache.Steal(f.cpu, 2, size, &to_return);
    ++passes;
    // A round that took nothing ends where it started.
    if (got == 0) REQUIRE_EQ(f.cache.record(f.cpu)->steal_cursor, last_bounded);
  }
  EXPECT_EQ(got, size);
  EXPECT(passes > 1);  // class 1 first had to stay idle
  EXPECT_EQ(f.cache.record(f.cpu)->steal_cursor, 1u);
  EXPECT_EQ(f.cache.slab().Capacity(f.cpu, 1), 31u);
}

// Moves the calling thread to `cpu` and waits until its area says so.
void UpkeepPinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  REQUIRE_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  while (subtle::percpu::CurrentCpu(subtle::percpu::kCpuIdOffset) != cpu) sched_yield();
}

// A CPU of the original mask other than the fixture's, or -1.
int UpkeepOtherCpu(const CacheFixture& f) {
  for (int c = 0; c < CPU_SETSIZE && c < core::base_internal::NumCPUs(); ++c) {
    if (c != f.cpu && CPU_ISSET(c, &f.old)) return c;
  }
  return -1;
}

size_t UpkeepInsertedOf(size_t size_class) {
  size_t n = 0;
  for (const auto& e : FakeTransfer::inserted) n += e.first == size_class ? 1 : 0;
  return n;
}

TEST_CASE("Reclaim of a CPU that was never populated returns 0 and changes nothing") {
  CacheFixture f;
  f.Activate();
  PerCpuRecord* r = f.cache.record(f.cpu);
  EXPECT_EQ(f.cache.Reclaim(f.cpu), 0u);
  EXPECT_EQ(r->reclaims, 0u);
  EXPECT(!r->populated);
  EXPECT_EQ(r->available.load(), FakeTransfer::budget);
  EXPECT(FakeTransfer::inserted.empty());
}

TEST_CASE("Reclaim empties every class of the CPU and gives its capacity back to the budget") {
  CacheFixture f;
  f.Activate();
  const size_t size = FakeForwarder::class_to_size(kCacheTestClass);
  const size_t other_size = FakeForwarder::class_to_size(kCacheTestClass + 3);
  (void)f.cache.Allocate(kCacheTestClass);      // 31 objects cached
  (void)f.cache.Allocate(kCacheTestClass + 3);  // 31 more of another class
  PerCpuRecord* r = f.cache.record(f.cpu);
  REQUIRE_LT(r->available.load(), FakeTransfer::budget);
  EXPECT_EQ(f.cache.UsedBytes(f.cpu), 31 * size + 31 * other_size);
  EXPECT_EQ(f.cache.Reclaim(f.cpu), 31 * size + 31 * other_size);
  EXPECT_EQ(r->reclaims, 1u);
  EXPECT_EQ(UpkeepInsertedOf(kCacheTestClass), 31u);
  EXPECT_EQ(UpkeepInsertedOf(kCacheTestClass + 3), 31u);
  for (size_t c = 0; c < kNumClasses; ++c) EXPECT_EQ(f.cache.slab().Capacity(f.cpu, c), 0u);
  EXPECT_EQ(r->available.load(), FakeTransfer::budget);
  EXPECT_EQ(f.cache.UsedBytes(f.cpu), 0u);
  // The CPU stays populated: the next miss grows the class again.
  EXPECT_NE(f.cache.Allocate(kCacheTestClass), nullptr);
  EXPECT_EQ(f.cache.slab().Capacity(f.cpu, kCacheTestClass), 32u);
}

TEST_CASE("The idle pass drains a CPU unchanged since the previous pass, never an empty one") {
  CacheFixture f;
  f.Activate();
  PerCpuRecord* r = f.cache.record(f.cpu);
  std::vector<void*> held;
  held.push_back(f.cache.Allocate(kCacheTestClass));  // 31 cached
  f.cache.ReclaimIdleCpus();                          // the first look records the bytes
  EXPECT_EQ(r->reclaims, 0u);
  // A miss between two passes keeps the CPU's cache.
  f.cache.Deallocate(held.back(), kCacheTestClass);
  held.pop_back();
  (void)f.cache.Allocate(kCacheTestClass);
  f.cache.Deallocate(reinterpret_cast<void*>(0x9000), kCacheTestClass + 1);  // a miss
  f.cache.ReclaimIdleCpus();
  EXPECT_EQ(r->reclaims, 0u);
  f.cache.ReclaimIdleCpus();  // nothing changed since the previous pass
  EXPECT_EQ(r->reclaims, 1u);
  EXPECT_EQ(f.cache.UsedBytes(f.cpu), 0u);

  // An empty cache is never drained, however long it stays idle.
  (void)f.cache.Allocate(kCacheTestClass);
  while (f.cache.slab().Length(f.cpu, kCacheTestClass) > 0) (void)f.cache.Allocate(kCacheTestClass);
  REQUIRE_EQ(f.cache.UsedBytes(f.cpu), 0u);
  for (int i = 0; i < 4; ++i) f.cache.ReclaimIdleCpus();
  EXPECT_EQ(r->reclaims, 1u);
}

TEST_CASE("Slab resize decisions: grow over 0.9, shrink under 0.4, never past 18 or 14") {
  struct Case {
    bool dynamic;  // the cache starts at shift 14, else 18
    uint64_t underflows;
    uint64_t overflows;
    int want_shift;
  };
  const Case cases[] = {
      {true, 100, 91, 15},   // overflows > 0.9 x underflows: grow
      {true, 100, 90, 14},   // between the thresholds: nothing
      {true, 100, 50, 14},   // nothing
      {true, 100, 39, 14},   // a shrink at 14: nothing
      {false, 100, 39, 17},  // shrink
      {false, 100, 40, 18},  // nothing
      {false, 100, 91, 18},  // a grow at 18: nothing
  };
  for (const Case& c : cases) {
    CAPTURE(c.dynamic);
    CAPTURE(c.overflows);
    CacheFixture f;
    FakeTransfer::dynamic = c.dynamic;
    f.Activate();
    const int start = f.cache.slab().shift();
    REQUIRE_EQ(start, c.dynamic ? 14 : 18);
    // A second CPU holds objects too, where there is one.
    const int other = UpkeepOtherCpu(f);
    if (other >= 0) {
      UpkeepPinTo(other);
      (void)f.cache.Allocate(kCacheTestClass + 2);
      UpkeepPinTo(f.cpu);
    }
    (void)f.cache.Allocate(kCacheTestClass);
    (void)f.cache.Allocate(kCacheTestClass + 1);
    PerCpuRecord* r = f.cache.record(f.cpu);
    // Misses since the previous check, as the counters report them, on one CPU only.
    for (int cpu = 0; cpu < core::base_internal::NumCPUs(); ++cpu) {
      PerCpuRecord* any = f.cache.record(cpu);
      any->underflows[3].store(any->underflows[0].load());
      any->overflows[3].store(any->overflows[0].load());
    }
    r->underflows[0].store(r->underflows[3].load() + c.underflows);
    r->overflows[0].store(r->overflows[3].load() + c.overflows);
    FakeTransfer::inserted.clear();
    f.cache.ResizeSlabIfNeeded();
    EXPECT_EQ(static_cast<int>(f.cache.slab().shift()), c.want_shift);
    // The check consumed the misses: a second one right after decides nothing.
    f.cache.ResizeSlabIfNeeded();
    EXPECT_EQ(static_cast<int>(f.cache.slab().shift()), c.want_shift);
    uint64_t grows = 0, shrinks = 0;
    for (size_t i = 0; i < 5; ++i) {
      grows += f.cache.grow_count(i);
      shrinks += f.cache.shrink_count(i);
    }
    EXPECT_EQ(grows, c.want_shift > start ? 1u : 0u);
    EXPECT_EQ(shrinks, c.want_shift < start ? 1u : 0u);
    if (c.want_shift != start) {
      EXPECT_EQ(f.cache.grow_count(static_cast<size_t>(c.want_shift - 14)) +
                    f.cache.shrink_count(static_cast<size_t>(c.want_shift - 14)),
                1u);
      // Every class restarts at capacity 0 and the drained capacity is back in the budget.
      for (size_t k = 0; k < kNumClasses; ++k) EXPECT_EQ(f.cache.slab().Capacity(f.cpu, k), 0u);
      EXPECT_EQ(r->available.load(), FakeTransfer::budget);
      EXPECT_EQ(UpkeepInsertedOf(kCacheTestClass), 31u);
      EXPECT_EQ(UpkeepInsertedOf(kCacheTestClass + 1), 31u);
      if (other >= 0) {
        for (size_t k = 0; k < kNumClasses; ++k) {
          EXPECT_EQ(f.cache.slab().Capacity(other, k), 0u);
        }
        EXPECT_EQ(f.cache.record(other)->available.load(), FakeTransfer::budget);
        EXPECT_EQ(UpkeepInsertedOf(kCacheTestClass + 2), 31u);
      }
      // The new block was counted once, the old one left the allocated bytes.
      EXPECT_EQ(FakeTransfer::arena_allocated,
                -static_cast<int64_t>(static_cast<size_t>(core::base_internal::NumCPUs())
                                      << start));
      // The cache works at the new size.
      EXPECT_NE(f.cache.Allocate(kCacheTestClass), nullptr);
      EXPECT_EQ(f.cache.slab().Capacity(f.cpu, kCacheTestClass), 32u);
    } else {
      EXPECT(FakeTransfer::inserted.empty());
      EXPECT_EQ(f.cache.slab().Length(f.cpu, kCacheTestClass), 31u);
    }
  }
}

// Misses of the CPU since activation, as its counters report them.
template <typename Forwarder>
uint64_t MissesOf(const CacheFixtureFor<Forwarder>& f) {
  const PerCpuRecord* r = f.cache.record(f.cpu);
  return r->underflows[0].load() + r->overflows[0].load();
}

TEST_CASE("Misses grow the slab a step per window that swings at the bound, up to shift 16, or "
          "after a run of one-way windows, to shift 15") {
  // An ordinary class: bound 5 at shift 14, 13 at 15, 30 at 16.
  constexpr size_t kClass = 20;
  // A class whose object bound (one object) lies below its slab bound: its misses are never at
  // the bound.
  constexpr size_t kUnboundClass = kLargeTestClass;
  constexpr uint64_t w = kSlabGrowOneWayWindows;
  enum class Pattern { kSwing, kAllocateOnly, kFreeOnly, kMixedAllocations, kColdAllocations };
  struct Case {
    const char* name;
    Pattern pattern;
    uint64_t budget;
    uint64_t windows;  // of misses driven
    std::vector<int> shift_after_window;  // the shift after each of them
  };
  const size_t size = LargeObjectForwarder::class_to_size(kClass);
  // The shifts of a CPU that misses one way at the bound: a step after a run of w windows, and
  // no further.
  std::vector<int> one_way(3 * w, 15);
  for (uint64_t i = 0; i + 1 < w; ++i) one_way[i] = 14;
  // A start-up's windows: fewer than a run.
  const std::vector<int> short_run(w - 1, 14);
  const Case cases[] = {
      {"a stack swinging between empty and full grows the slab twice", Pattern::kSwing, 1572864,
       4, {15, 16, 16, 16}},
      {"sustained allocations grow it once", Pattern::kAllocateOnly, 1572864, 3 * w, one_way},
      {"sustained frees grow it once", Pattern::kFreeOnly, 1572864, 3 * w, one_way},
      {"allocations for less than a run leave it", Pattern::kAllocateOnly, 1572864, w - 1,
       short_run},
      {"frees for less than a run leave it", Pattern::kFreeOnly, 1572864, w - 1, short_run},
      // Two misses of kClass for one of kUnboundClass: two thirds of them at the bound.
      {"allocations of which a third miss below their bound never grow it",
       Pattern::kMixedAllocations, 1572864, 3 * w, std::vector<int>(3 * w, 14)},
      {"a class with no capacity at any slab size never grows it", Pattern::kColdAllocations,
       1572864, 2 * w, std::vector<int>(2 * w, 14)},
      {"a class the budget holds below its bound never grows it", Pattern::kSwing, 2 * size, 2,
       {14, 14}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CacheFixtureFor<LargeObjectForwarder> f;
    FakeTransfer::dynamic = true;
    FakeTransfer::budget = c.budget;
    f.Activate();
    REQUIRE_EQ(static_cast<int>(f.cache.slab().shift()), 14);
    REQUIRE_EQ(f.cache.class_max_capacity(kClass), kOrdinaryBound);
    REQUIRE_EQ(f.cache.class_max_capacity(kCacheTestColdClass), 0);
    std::vector<void*> held;
    uintptr_t next_free = 0x40000000;
    bool allocating = true;
    uint64_t step = 0;
    for (uint64_t window = 0; window < c.windows; ++window) {
      const uint64_t target = (window + 1) * kSlabGrowWindow;
      while (MissesOf(f) < target) {
        switch (c.pattern) {
          case Pattern::kSwing:
            // 64 objects out, then all of them back: every phase passes both bounds.
            if (allocating) {
              void* p = f.cache.Allocate(kClass);
              REQUIRE(p != nullptr);
              held.push_back(p);
              allocating = held.size() < 64;
            } else {
              f.cache.Deallocate(held.back(), kClass);
              held.pop_back();
              allocating = held.empty();
            }
            break;
          case Pattern::kAllocateOnly:
            REQUIRE(f.cache.Allocate(kClass) != nullptr);
            break;
          case Pattern::kFreeOnly:
            f.cache.Deallocate(reinterpret_cast<void*>(next_free), kClass);
            next_free += size;
            break;
          case Pattern::kMixedAllocations: {
            // Two misses of kClass, then one of kUnboundClass, which misses on every allocation.
            const uint64_t before = MissesOf(f);
            REQUIRE(f.cache.Allocate(step % 3 != 2 ? kClass : kUnboundClass) != nullptr);
            if (MissesOf(f) != before) ++step;
            break;
          }
          case Pattern::kColdAllocations:
            REQUIRE(f.cache.Allocate(kCacheTestColdClass) != nullptr);
            break;
        }
      }
      REQUIRE_EQ(MissesOf(f), target);
      CAPTURE(window);
      EXPECT_EQ(static_cast<int>(f.cache.slab().shift()), c.shift_after_window[window]);
    }
    const int final_shift = c.shift_after_window.back();
    for (int shift = 15; shift <= 18; ++shift) {
      EXPECT_EQ(f.cache.grow_count(static_cast<size_t>(shift - 14)),
                shift <= final_shift ? 1u : 0u);
    }
    // The cache still serves at the new size.
    EXPECT_NE(f.cache.Allocate(kClass), nullptr);
  }
}

TEST_CASE("Stealing between CPUs: a destination that missed gains, a poor source gives nothing") {
  CacheFixture f;
  const int other = UpkeepOtherCpu(f);
  if (other < 0) {
    MESSAGE("one CPU only: skipped");
    return;
  }
  f.Activate();
  // Both CPUs hold objects of several classes.
  for (int cpu : {other, f.cpu}) {
    UpkeepPinTo(cpu);
    for (size_t c = kCacheTestClass; c < kCacheTestClass + 6; ++c) (void)f.cache.Allocate(c);
  }
  const int max_cpu = std::max(other, f.cpu);
  PerCpuRecord* dest = f.cache.record(f.cpu);
  PerCpuRecord* src = f.cache.record(other);
  // Only the destination missed since the last shuffle.
  for (PerCpuRecord* r : {dest, src}) {
    r->underflows[1].store(r->underflows[0].load());
    r->overflows[1].store(r->overflows[0].load());
  }
  dest->underflows[0].fetch_add(100);

  // A source under 20 % of the limit keeps its capacity, however often it is asked.
  const uint64_t limit = FakeTransfer::budget;
  src->capacity.store(limit / 5 - 1);
  const uint64_t dest_available = dest->available.load();
  for (int i = 0; i < 8; ++i) f.cache.StealFromOtherCache(f.cpu, max_cpu, limit / 20);
  EXPECT_EQ(dest->available.load(), dest_available);
  EXPECT_EQ(src->capacity.load(), limit / 5 - 1);

  // At full capacity it gives, once its classes have been idle long enough.
  src->capacity.store(limit);
  uint64_t got = 0;
  for (int i = 0; i < 8 && got == 0; ++i) {
    f.cache.StealFromOtherCache(f.cpu, max_cpu, limit / 20);
    got = dest->available.load() - dest_available;
  }
  EXPECT_GT(got, 0u);
  EXPECT_EQ(src->capacity.load(), limit - got);
  EXPECT_EQ(dest->capacity.load(), limit + got);

  // A destination that did not miss takes nothing.
  dest->underflows[1].store(dest->underflows[0].load());
  const uint64_t before = dest->available.load();
  f.cache.StealFromOtherCache(f.cpu, max_cpu, limit / 20);
  EXPECT_EQ(dest->available.load(), before);
}

TEST_CASE("A shuffle serves the CPU that missed and moves every CPU's mark") {
  CacheFixture f;
  const int other = UpkeepOtherCpu(f);
  if (other < 0) {
    MESSAGE("one CPU only: skipped");
    return;
  }
  f.Activate();
  for (int cpu : {other, f.cpu}) {
    UpkeepPinTo(cpu);
    for (size_t c = kCacheTestClass; c < kCacheTestClass + 6; ++c) (void)f.cache.Allocate(c);
  }
  PerCpuRecord* dest = f.cache.record(f.cpu);
  PerCpuRecord* src = f.cache.record(other);
  for (PerCpuRecord* r : {dest, src}) {
    r->underflows[1].store(r->underflows[0].load());
    r->overflows[1].store(r->overflows[0].load());
  }
  uint64_t gained = 0;
  for (int round = 0; round < 8 && gained == 0; ++round) {
    dest->underflows[0].fetch_add(50);
    f.cache.ShuffleCpuCaches();
    gained = dest->capacity.load() - FakeTransfer::budget;
    EXPECT_EQ(dest->underflows[1].load(), dest->underflows[0].load());
    EXPECT_EQ(src->underflows[1].load(), src->underflows[0].load());
  }
  EXPECT_GT(gained, 0u);
  EXPECT_LE(gained, static_cast<uint64_t>(static_cast<double>(FakeTransfer::budget) * 0.05) +
                        FakeForwarder::class_to_size(kCacheTestClass + 5));
  EXPECT_EQ(src->capacity.load(), FakeTransfer::budget - gained);
}

TEST_CASE("The per-CPU report: one line per CPU, per class, and the resize counts") {
  CacheFixture f;
  f.Activate();
  (void)f.cache.Allocate(kCacheTestClass);
  std::string text(1 << 20, '\0');
  Printer out(text.data(), text.size());
  f.cache.Print(&out);
  text.resize(out.RequiredLength());
  char line[200];
  snprintf(line, sizeof(line),
           "cpu %3d: %12zu bytes (%7.1f MiB) with%12zu bytes unallocated  active populated\n",
           f.cpu, 31 * FakeForwarder::class_to_size(kCacheTestClass),
           static_cast<double>(31 * FakeForwarder::class_to_size(kCacheTestClass)) / 1048576.0,
           static_cast<size_t>(f.cache.record(f.cpu)->available.load()));
  EXPECT_NE(text.find(line), std::string::npos);
  size_t class_lines = 0;
  for (size_t pos = text.find("\nclass "); pos != std::string::npos;
       pos = text.find("\nclass ", pos + 1)) {
    ++class_lines;
  }
  EXPECT_EQ(class_lines, kNumClasses);
  EXPECT_NE(text.find("shift  18:"), std::string::npos);
  EXPECT_NE(text.find(" bytes for which MADVISE_DONTNEED failed\n"), std::string::npos);
}

TEST_CASE("Activation leaves the slab block of zero-reading memory untouched") {
  CpuCache<ZeroMemoryForwarder> cache;
  cache.Activate();
  const auto slabs = reinterpret_cast<uintptr_t>(cache.slab().slabs());
  const size_t bytes = static_cast<size_t>(core::base_internal::NumCPUs()) << cache.slab().shift();
  const size_t page = static_cast<size_t>(getpagesize());
  std::vector<unsigned char> resident((bytes + page - 1) / page);
  REQUIRE_EQ(mincore(reinterpret_cast<void*>(slabs), bytes, resident.data()), 0);
  size_t backed = 0;
  for (unsigned char r : resident) backed += r & 1;
  CAPTURE(resident.size());
  EXPECT_EQ(backed, 0u);
  for (const auto& [p, n] : ZeroMemoryForwarder::mappings) munmap(p, n);
  ZeroMemoryForwarder::mappings.clear();
}

TEST_CASE("Activation over memory with garbage in it gives empty stacks on every CPU") {
  CpuCache<FakeForwarder> cache;
  cache.Activate();
  for (int cpu = 0; cpu < core::base_internal::NumCPUs(); ++cpu) {
    CAPTURE(cpu);
    EXPECT_EQ(cache.slab().Length(cpu, kCacheTestClass), 0u);
    EXPECT_EQ(cache.slab().Capacity(cpu, kCacheTestClass), 0u);
  }
  for (void* p : FakeTransfer::allocations) free(p);
  FakeTransfer::allocations.clear();
}

// What the thread a SIGUSR1 interrupted said of itself: 1 when it was marked as setting up a
// CPU's region, 0 when not, -1 before the handler has run.
std::atomic<int> region_setup_seen{-1};
void NoteRegionSetup(int) {
  region_setup_seen.store(CurrentThreadInCpuRegionSetup() ? 1 : 0, std::memory_order_release);
}

TEST_CASE("A thread setting up a CPU's region is marked from before it takes the CPU's lock "
          "until the region is populated") {
  CacheFixture f;
  f.Activate();
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = NoteRegionSetup;
  sigemptyset(&action.sa_mask);
  REQUIRE_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // Held here, the CPU's lock keeps the other thread's first miss waiting inside its set-up; the
  // thread shares this one's CPU, whose region nothing has populated yet.
  f.cache.LockAllCpus();
  std::atomic<pid_t> tid{0};
  void* got = nullptr;
  bool marked_after = true;
  std::thread miss([&] {
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
    got = f.cache.Allocate(kCacheTestClass);
    marked_after = CurrentThreadInCpuRegionSetup();
  });
  while (tid.load(std::memory_order_acquire) == 0) sched_yield();
  // Until the thread reaches the lock its handler says "not marked"; once there it stays there.
  bool marked = false;
  for (int i = 0; i < 10000 && !marked; ++i) {
    region_setup_seen.store(-1, std::memory_order_relaxed);
    REQUIRE_EQ(syscall(SYS_tgkill, getpid(), tid.load(), SIGUSR1), 0);
    while (region_setup_seen.load(std::memory_order_acquire) < 0) sched_yield();
    marked = region_setup_seen.load(std::memory_order_relaxed) == 1;
  }
  EXPECT(f.cache.record(f.cpu)->populated == false);
  f.cache.UnlockAllCpus();
  miss.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT(marked);
  EXPECT(got != nullptr);
  EXPECT(f.cache.record(f.cpu)->populated);
  EXPECT_FALSE(marked_after);
}

TEST_CASE("Slab layout of the shipped size classes at every shift") {
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  CpuCache<StaticForwarder> cache;
  cache.ComputeBounds();
  using Slab = CpuCache<StaticForwarder>::Slab;
  const size_t need[] = {14696, 30280, 61936, 124680, 252920};
  for (int shift = 14; shift <= 18; ++shift) {
    CAPTURE(shift);
    EXPECT_EQ(Slab::RegionBytes(cache.BoundsAt(static_cast<subtle::percpu::Shift>(shift))),
              need[shift - 14]);
  }
  const uint16_t bounds[] = {2048, 152, 133, 7, 3};
  const size_t want[] = {125, 6, 5, 0, 0};
  for (size_t i = 0; i < 5; ++i) {
    const GetShiftMaxCapacity g{&bounds[i], 14, 0};
    EXPECT_EQ(g(0), want[i]);
  }
}

}  // namespace
}  // namespace cpu_cache_internal
}  // namespace pcmalloc_internal
}  // namespace pcmalloc
