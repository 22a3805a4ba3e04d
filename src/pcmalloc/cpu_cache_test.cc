#include "pcmalloc/cpu_cache.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

  static void Reset() {
    next_object = 0x100000;
    removed = 0;
    empty = false;
    inserted.clear();
    budget = 1572864;
    batch = 32;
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
  static bool dynamic_slab_enabled() { return false; }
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
struct CacheFixture {
  CacheFixture() {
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
  ~CacheFixture() {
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
  CpuCache<FakeForwarder> cache;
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

TEST_CASE("Slab layout of the shipped size classes at every shift") {
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  CpuCache<StaticForwarder> cache;
  cache.ComputeBounds();
  using Slab = CpuCache<StaticForwarder>::Slab;
  const size_t need[] = {15424, 31008, 62664, 125408, 253648};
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
