// The per-CPU cache: the allocator's first-level cache while per-CPU caching is active. Every CPU
// has, for every size class, a stack of free objects in the per-CPU slab (internal/percpu_slab.h);
// the inline pop and push serve almost every allocation and free. This file is what happens when
// they fail: the underflow handler refills a batch from the transfer caches, the overflow handler
// sends a batch back, and each miss may grow the class's capacity within the CPU's byte budget,
// taking capacity from idle classes of the same CPU when the budget is spent.
//
// Invariants, per CPU, apart from updates in flight: available + sum over classes of
// (capacity x object size) = capacity (the CPU's budget). A class's capacity never exceeds its
// bound at the current slab shift (GetShiftMaxCapacity).
//
// Thread safety: the handlers run on the thread whose pop or push failed and act on the thread's
// current CPU only, except that a miss that completes a window asking for a larger slab resizes
// every CPU's under the resize lock (a thread that finds it taken leaves the resize to its
// holder); budget counters change atomically; the per-CPU lock serialises the lazy initialisation
// of a CPU's region with the upkeep and with fork. Nothing here allocates through the process
// allocator; temporary storage lives on the stack.
#ifndef PCMALLOC_CPU_CACHE_H_
#define PCMALLOC_CPU_CACHE_H_

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/base/internal/spinlock.h"
#include "core/base/internal/sysinfo.h"
#include "core/types/span.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/internal/percpu.h"
#include "pcmalloc/internal/percpu_slab.h"
#include "pcmalloc/size_class_info.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace cpu_cache_internal {

// Set while this thread sets up a CPU's region of the caches, from before it takes that CPU's
// record lock until it releases it: meanwhile an allocation of its own on that CPU (a signal
// handler's) finds the region's headers locked or the region unpopulated and waits for the
// record lock the thread holds. Read by CurrentThreadInCpuRegionSetup, async-signal-safely.
extern constinit thread_local std::atomic<bool> in_cpu_region_setup
    __attribute__((tls_model("initial-exec")));

// Marks the calling thread's set-up of a CPU's region for its lifetime.
class CpuRegionSetupMark {
 public:
  CpuRegionSetupMark() { in_cpu_region_setup.store(true, std::memory_order_seq_cst); }
  ~CpuRegionSetupMark() { in_cpu_region_setup.store(false, std::memory_order_seq_cst); }
  CpuRegionSetupMark(const CpuRegionSetupMark&) = delete;
  CpuRegionSetupMark& operator=(const CpuRegionSetupMark&) = delete;
};

inline bool CurrentThreadInCpuRegionSetup() {
  return in_cpu_region_setup.load(std::memory_order_relaxed);
}

inline constexpr size_t kCpuCacheClasses = kNumClasses;
inline constexpr size_t kPerCpuRecordBytes = 832;
inline constexpr size_t kRefillBufferEntries = 128;
inline constexpr int kObjectsToReturnEntries = 16;
inline constexpr uint16_t kSmallClassBound = 2048;
inline constexpr uint16_t kColdListBound = 152;
inline constexpr uint16_t kOrdinaryBound = 133;
inline constexpr size_t kLastSmallClass = 10;
// Slab growth driven by misses: every kSlabGrowWindow misses on a CPU, the slab grows one step when
// at least kSlabGrowBoundMisses underflows and as many overflows of that window found their class
// at its bound at the current shift (a larger slab would have held them), so that a stack swinging
// between empty and full at a small slab needs no background pass. A CPU that only allocates or
// only frees asks for it too, up to 32 KiB a CPU (kSlabGrowOneWayMaxShift), once
// kSlabGrowOneWayWindows windows in a row had kSlabGrowOneWayMisses misses of one kind at the
// bound: a producer or a consumer whose objects cross to another CPU, whose every miss at the
// smallest slab moves only three objects (at 32 KiB seven). One step only: a consumer's stacks stay
// nearly full, so that every larger slab leaves more objects waiting on it than a transfer-cache
// trip saved is worth. A program's start-up does not ask for it: its misses are fewer (a few
// hundred a CPU for a JVM's), and in its busiest windows about half of them find their class at
// its bound. Nor does a CPU whose classes stay below their bounds (budget-limited). The misses
// grow the slab to 64 KiB a CPU at most; beyond that the background pass decides, as it does
// every shrink.
inline constexpr uint32_t kSlabGrowWindow = 1024;
inline constexpr uint32_t kSlabGrowBoundMisses = kSlabGrowWindow / 4;
inline constexpr uint32_t kSlabGrowOneWayMisses = kSlabGrowWindow / 4 * 3;
inline constexpr uint32_t kSlabGrowOneWayWindows = 4;
inline constexpr subtle::percpu::Shift kSlabGrowOneWayMaxShift = 15;
inline constexpr subtle::percpu::Shift kSlabGrowMaxShift = 16;

// The capacity bound of each class at a smaller slab: at shift s the bound at the largest shift is
// halved (18 - s) times, and 3 less is left for the larger share of the headers, which do not
// halve; below 4 it is 0.
struct GetShiftMaxCapacity {
  const uint16_t* max_capacity;
  uint8_t shift;
  uint8_t extra_shift;

  size_t operator()(size_t size_class) const {
    const int d = subtle::percpu::kMaxSlabShift + extra_shift - shift;
    if (d == 0) return max_capacity[size_class];
    const size_t h = static_cast<size_t>(max_capacity[size_class]) >> d;
    return h >= 4 ? h - 3 : 0;
  }
};

// Medium objects: above kMediumObjectSize up to kLargeObjectSize a CPU keeps kMediumObjectCpuBytes'
// worth of each class. The slab bound alone would let such a class hold a dozen objects on every
// CPU, and it does once a burst of frees has raised its capacity: a program that allocates a few
// of them at a time and frees them together then leaves most of the dozen waiting on each CPU it
// ran on, pages that the page heap could have given to the next request instead of fresh ones.
inline constexpr size_t kMediumObjectSize = 8192;
inline constexpr size_t kMediumObjectCpuBytes = 131072;

// The capacity a CPU gives a class of `size`-byte objects at most, beside its slab bound: medium
// objects get kMediumObjectCpuBytes' worth and large objects `large_bytes`' worth; an object larger
// than `large_bytes` is not kept at all: each one freed goes on towards the page heap at once,
// where a request of any size reuses its pages (a program whose arenas grow by blocks of ever new
// sizes would otherwise leave one idle block of each size on every CPU it ran on).
constexpr size_t ObjectBound(size_t size, size_t large_bytes = kLargeObjectCpuBytes) {
  if (size <= kMediumObjectSize) return ~size_t{0};
  if (size > large_bytes) return 0;
  return (size <= kLargeObjectSize ? kMediumObjectCpuBytes : large_bytes) / size;
}

// Large objects once a CPU's start-up is over. A starting program's large blocks wait in the CPU's
// classes kLargeObjectCpuBytes' worth at most, so that they reach the page heap. A CPU on which
// large classes have swung kLargeSteadySwings times from full (an overflow) to empty (the next
// miss of the class, an underflow) serves a program that frees and allocates them in turn, which
// a start-up that only allocates or only frees them never does: from then on its large classes
// get kLargeObjectSteadyCpuBytes' worth each, and its budget grows once by
// kLargeObjectSteadyBudget, so that these objects neither take the ordinary classes' capacity nor
// leave every miss to capacity stealing.
inline constexpr uint32_t kLargeSteadySwings = 1024;
inline constexpr size_t kLargeObjectSteadyCpuBytes = 196608;
inline constexpr uint64_t kLargeObjectSteadyBudget = 1572864;

// Objects that capacity stealing evicted; they go back to their classes' transfer caches.
// Entries are filled from the end: the filled ones are [count, 16).
struct ObjectsToReturn {
  int count = kObjectsToReturnEntries;
  uint8_t size_class[kObjectsToReturnEntries];
  void* object[kObjectsToReturnEntries];
};

// Per-class miss state on one CPU.
struct ClassState {
  static bool last_overflow(uint32_t s) { return (s & 1) != 0; }
  static uint32_t idle_ticks(uint32_t s) { return (s >> 1) & 0x7FFF; }
  static uint16_t successive(uint32_t s) { return static_cast<uint16_t>(s >> 16); }
  static uint32_t Make(bool last_overflow, uint32_t idle_ticks, uint16_t successive) {
    return (last_overflow ? 1u : 0u) | (idle_ticks & 0x7FFF) << 1 | uint32_t{successive} << 16;
  }
};

struct alignas(64) PerCpuRecord {
  std::atomic<uint64_t> available;
  uint64_t steal_cursor;
  bool populated;
  core::base_internal::SpinLock lock{core::base_internal::kCooperativeAndKernel};
  uint32_t class_state[kCpuCacheClasses];
  std::atomic<uint64_t> underflows[4];
  std::atomic<uint64_t> overflows[4];
  std::atomic<uint64_t> capacity;
  uint64_t reclaim_used_bytes;
  uint64_t reclaims;
  // The current slab-growth window: its misses, and those at the class's slab bound.
  std::atomic<uint32_t> window_misses;
  std::atomic<uint32_t> window_bound_underflows;
  std::atomic<uint32_t> window_bound_overflows;
  // The windows in a row, up to the last complete one, whose misses at the bound were one-way.
  std::atomic<uint32_t> one_way_windows;
  // Set when a window asked for a larger slab; the miss handler acts on it once the miss is served.
  std::atomic<bool> slab_growth_due;
  // Swings of large classes from full to empty until the CPU's start-up is over, and whether it is.
  std::atomic<uint32_t> large_swings;
  std::atomic<bool> large_steady;
};
static_assert(sizeof(PerCpuRecord) <= kPerCpuRecordBytes);
static_assert(kPerCpuRecordBytes % 64 == 0);

// The cache's way to the rest of the allocator: the arena, the size map, the transfer caches and
// the parameters. Defined in cpu_cache.cc.
struct StaticForwarder {
  // Alloc hands out the metadata arena's fresh system memory, which reads as zero.
  static constexpr bool kAllocReadsAsZero = true;
  static void* Alloc(size_t size, std::align_val_t alignment);
  // Arena memory whose size ArenaUpdateAllocatedAndNonresident has already counted; null when
  // the system refuses it (the count stays).
  static void* AllocReportedImpending(size_t size, std::align_val_t alignment);
  // Adds the deltas to the arena's allocated and non-resident byte counts.
  static void ArenaUpdateAllocatedAndNonresident(int64_t allocated, int64_t nonresident);
  // Releases memory until the usage limit holds again.
  static void ShrinkToUsageLimit();
  // Inline, defined with the allocator's state (static_vars.h): the capacity steps and the
  // stealing scan read them for every class they visit.
  static inline size_t class_to_size(size_t size_class);
  static inline size_t num_objects_to_move(size_t size_class);
  static core::Span<const size_t> cold_size_classes();
  static uint64_t max_per_cpu_cache_size();
  static bool dynamic_slab_enabled();
  static double dynamic_slab_grow_threshold();
  static double dynamic_slab_shrink_threshold();
  // Whether the class bypasses the per-CPU cache (served one object at a time by the sharded
  // transfer cache of the current CPU). Inline with the allocator's state as well: every miss
  // of the per-CPU cache goes through them.
  static inline bool bypasses_cpu_cache(size_t size_class);
  static inline int RemoveRange(size_t size_class, void** batch, int n);
  static inline void InsertRange(size_t size_class, core::Span<void*> batch);
};

// Whether a forwarder's Alloc hands out memory that reads as zero (one that says so).
template <typename Forwarder>
inline constexpr bool kForwarderAllocReadsAsZero = requires {
  requires Forwarder::kAllocReadsAsZero;
};

template <typename Forwarder>
class CpuCache;

// The callback of a drain or a slab resize: hands each class's objects to the transfer caches and
// its capacity back to the CPU's budget, counting the bytes of objects when `bytes` is set.
template <typename Forwarder>
struct DrainHandler {
  CpuCache<Forwarder>* cache;
  uint64_t* bytes;

  void operator()(int cpu, size_t size_class, void** batch, size_t count, size_t cap) const {
    cache->Drained(cpu, size_class, batch, count, cap, bytes);
  }
};

// Upkeep constants: a shuffle serves at most 5 destinations and moves 5 % of the per-CPU limit to
// each; a source keeps its capacity when it is under 20 % of the limit or when it missed more
// than 80 % as often as the destination.
inline constexpr size_t kMaxShuffleDestinations = 5;
inline constexpr double kShuffleFraction = 0.05;
inline constexpr double kMinSourceCapacityFraction = 0.2;
inline constexpr double kSourceMissFraction = 0.8;

template <typename Forwarder>
class CpuCache {
 public:
  using Slab = subtle::percpu::PcmallocSlab<kCpuCacheClasses>;

  constexpr CpuCache() = default;

  // Computes the bounds, allocates the per-CPU records and the first slab block and publishes the
  // slab. Once, before any Allocate or Deallocate.
  void Activate() {
    const int n = core::base_internal::NumCPUs();
    const bool dynamic = Forwarder::dynamic_slab_enabled();
    ComputeBounds();
    const subtle::percpu::Shift shift =
        dynamic ? subtle::percpu::kMinSlabShift : subtle::percpu::kMaxSlabShift;
    for (int s = shift; s <= subtle::percpu::kMaxSlabShift; ++s) {
      const size_t need = Slab::RegionBytes(BoundsAt(static_cast<subtle::percpu::Shift>(s)));
      if (need > (size_t{1} << s)) {
        Crash(kCrashPlain, __FILE__, __LINE__, "per-CPU memory exceeded, have ", size_t{1} << s,
              " need ", need);
      }
    }
    void* records = Forwarder::Alloc(static_cast<size_t>(n) * kPerCpuRecordBytes,
                                     std::align_val_t{64});
    memset(records, 0, static_cast<size_t>(n) * kPerCpuRecordBytes);
    cpu_records_ = static_cast<char*>(records);
    const uint64_t budget = Forwarder::max_per_cpu_cache_size();
    for (int cpu = 0; cpu < n; ++cpu) {
      PerCpuRecord* r = new (cpu_records_ + static_cast<size_t>(cpu) * kPerCpuRecordBytes)
          PerCpuRecord();
      r->available.store(budget, std::memory_order_relaxed);
      r->capacity.store(budget, std::memory_order_relaxed);
      r->steal_cursor = 1;
    }
    const size_t index = shift - subtle::percpu::kMinSlabShift;
    void* block = slabs_by_shift_[index];
    if (block != nullptr) {
      madvise(block, static_cast<size_t>(n) << shift, MADV_HUGEPAGE);
    } else {
      block = Forwarder::Alloc(static_cast<size_t>(n) << shift, std::align_val_t{4096});
      // A CPU's region is laid out at its first use. Memory that already reads as zero is left
      // untouched, so that the regions of CPUs the process never runs on do not become resident.
      if constexpr (!kForwarderAllocReadsAsZero<Forwarder>) {
        memset(block, 0, static_cast<size_t>(n) << shift);
      }
      slabs_by_shift_[index] = block;
    }
    const size_t offset = subtle::percpu::UsingFlatVirtualCpus()
                              ? subtle::percpu::kFlatVirtualCpuIdOffset
                              : subtle::percpu::kCpuIdOffset;
    slab_.Init(static_cast<typename Slab::Slabs*>(block), shift, offset);
  }

  // The inline pop on the current CPU; the underflow handler when the stack is empty. Null when
  // the transfer caches produced nothing (the caller applies its out-of-memory rule).
  __attribute__((always_inline)) void* Allocate(size_t size_class) {
    int cpu;
    void* p = slab_.Pop(size_class, &cpu);
    if (__builtin_expect(p != nullptr, 1)) return p;
    return Underflow(cpu, size_class);
  }

  // The inline push on the current CPU; the overflow handler when the stack is full.
  __attribute__((always_inline)) void Deallocate(void* p, size_t size_class) {
    int cpu;
    if (__builtin_expect(slab_.Push(size_class, p, &cpu), 1)) return;
    OverflowHandler(cpu, size_class, p);
  }

  // The underflow handler: an object for the class on (what was) `cpu`, or null.
  __attribute__((noinline)) void* Underflow(int cpu, size_t size_class) {
    if (Forwarder::bypasses_cpu_cache(size_class)) {
      void* batch[1];
      if (Forwarder::RemoveRange(size_class, batch, 1) == 1) return batch[0];
      return nullptr;
    }
    record(cpu)->underflows[0].fetch_add(1, std::memory_order_relaxed);
    void* result = Refill(cpu, size_class);
    if (__builtin_expect(record(cpu)->slab_growth_due.load(std::memory_order_relaxed), 0)) {
      GrowSlabForMisses(cpu);
    }
    return result;
  }

  // The overflow handler: takes care of p, which did not fit on `cpu`'s stack.
  __attribute__((noinline)) bool OverflowHandler(int cpu, size_t size_class, void* p) {
    if (Forwarder::bypasses_cpu_cache(size_class)) {
      Forwarder::InsertRange(size_class, core::Span<void*>(&p, 1));
      return true;
    }
    record(cpu)->overflows[0].fetch_add(1, std::memory_order_relaxed);
    Overflow(p, size_class, cpu);
    if (__builtin_expect(record(cpu)->slab_growth_due.load(std::memory_order_relaxed), 0)) {
      GrowSlabForMisses(cpu);
    }
    return true;
  }

  // Grows the slab one step for the misses of `cpu`'s last window, unless a resize is under way
  // (then that one decides) or the slab has reached kSlabGrowMaxShift.
  __attribute__((noinline)) void GrowSlabForMisses(int cpu) {
    record(cpu)->slab_growth_due.store(false, std::memory_order_relaxed);
    if (!resize_lock_.TryLock()) return;
    const subtle::percpu::Shift old_shift = slab_.shift();
    if (Forwarder::dynamic_slab_enabled() && old_shift < kSlabGrowMaxShift) {
      const auto new_shift = static_cast<subtle::percpu::Shift>(old_shift + 1);
      grow_count_[new_shift - subtle::percpu::kMinSlabShift].fetch_add(
          1, std::memory_order_relaxed);
      ResizeSlabTo(new_shift);
    }
    resize_lock_.Unlock();
  }

  // Fills the CPU's stack of the class from the transfer caches; one object, or null.
  void* Refill(int cpu, size_t size_class) {
    const size_t b = Forwarder::num_objects_to_move(size_class);
    ObjectsToReturn to_return;
    const size_t target = UpdateCapacity(cpu, size_class, b, false, &to_return);
    void* result = nullptr;
    size_t got = 0;
    void* buffer[kRefillBufferEntries];
    while (true) {
      const size_t want = std::min(target - got, b);
      const int k = Forwarder::RemoveRange(size_class, buffer, static_cast<int>(want));
      if (k <= 0) break;
      size_t entries = static_cast<size_t>(k);
      if (result == nullptr) {
        result = buffer[k - 1];
        --entries;
      }
      if (entries > 0) {
        const size_t pushed = slab_.PushBatch(size_class, buffer, entries);
        if (pushed < entries) {
          Forwarder::InsertRange(size_class, core::Span<void*>(buffer, entries - pushed));
          break;
        }
      }
      if (static_cast<size_t>(k) != b) break;
      got += static_cast<size_t>(k);
      if (got >= target) break;
      if (subtle::percpu::CurrentCpu(slab_.virtual_cpu_id_offset()) != cpu) break;
    }
    for (int i = to_return.count; i < kObjectsToReturnEntries; ++i) {
      Forwarder::InsertRange(to_return.size_class[i], core::Span<void*>(&to_return.object[i], 1));
    }
    return result;
  }

  // Moves a batch (p and up to target - 1 objects from the stack) to the transfer caches.
  int Overflow(void* p, size_t size_class, int cpu) {
    const size_t b = Forwarder::num_objects_to_move(size_class);
    const size_t target = UpdateCapacity(cpu, size_class, b, true, nullptr);
    void* buffer[kRefillBufferEntries];
    buffer[0] = p;
    const size_t k = std::min(target, b);
    size_t total = 1;
    if (k >= 2) total += slab_.PopBatch(size_class, buffer + 1, k - 1);
    Forwarder::InsertRange(size_class, core::Span<void*>(buffer, total));
    if (total != b || total >= target ||
        subtle::percpu::CurrentCpu(slab_.virtual_cpu_id_offset()) != cpu) {
      return 1;
    }
    size_t moved = b;
    while (true) {
      const size_t n = std::min(target - moved, b);
      if (n == 0) break;
      const size_t g = slab_.PopBatch(size_class, buffer, n);
      if (g == 0) break;
      Forwarder::InsertRange(size_class, core::Span<void*>(buffer, g));
      if (g != b) break;
      moved += g;
      if (moved >= target) break;
      if (subtle::percpu::CurrentCpu(slab_.virtual_cpu_id_offset()) != cpu) break;
    }
    return 1;
  }

  // Initialises the CPU's region on its first miss, updates the class's miss state, grows its
  // capacity when the misses ask for it, and returns how many objects this miss moves.
  size_t UpdateCapacity(int cpu, size_t size_class, size_t b, bool overflow,
                        ObjectsToReturn* to_return) {
    PerCpuRecord* r = record(cpu);
    // Lazy initialisation under the CPU's lock alone: a once-flag left "running" by a thread
    // that a fork did not copy would stop the child's first miss on that CPU for good, while the
    // lock is held across fork by the fork handlers.
    if (!__atomic_load_n(&r->populated, __ATOMIC_ACQUIRE)) {
      const CpuRegionSetupMark mark;
      core::base_internal::SpinLockHolder h(&r->lock);
      if (!__atomic_load_n(&r->populated, __ATOMIC_RELAXED)) {
        slab_.InitCpu(cpu, BoundsAt(slab_.shift()));
        __atomic_store_n(&r->populated, true, __ATOMIC_RELEASE);
      }
    }
    const subtle::percpu::Shift shift = slab_.shift();
    const size_t slab_bound = BoundsAt(shift)(size_class);
    const size_t size = Forwarder::class_to_size(size_class);
    const uint32_t state = __atomic_load_n(&r->class_state[size_class], __ATOMIC_RELAXED);
    const bool flip = !overflow && ClassState::last_overflow(state);
    if (flip && size > kLargeObjectSize) CountLargeSwing(r);
    const size_t size_bound = ObjectBound(
        size, r->large_steady.load(std::memory_order_relaxed) ? kLargeObjectSteadyCpuBytes
                                                               : kLargeObjectCpuBytes);
    const size_t m = std::min(slab_bound, size_bound);
    size_t cap = slab_.Capacity(cpu, size_class);
    const bool grow = cap < 2 * b || flip;
    const uint16_t successive =
        ClassState::last_overflow(state) == overflow
            ? static_cast<uint16_t>(ClassState::successive(state) + 1)
            : 0;
    __atomic_store_n(&r->class_state[size_class],
                     ClassState::Make(overflow, grow ? 0 : ClassState::idle_ticks(state),
                                      successive),
                     __ATOMIC_RELAXED);
    if (grow && cap < m) {
      size_t increase;
      if (flip) {
        increase = std::min(m - cap, b);
      } else if (overflow) {
        increase = 1;
      } else {
        increase = std::min(b > cap ? b - cap : 1, m - cap);
      }
      Grow(cpu, size_class, increase, to_return);
      cap = slab_.Capacity(cpu, size_class);
    }
    // At the bound: a larger slab would have held more of the class (a class whose bound is 0 at
    // every shift, a cold class outside the cold list, never is).
    CountForSlabGrowth(
        r, overflow, shift < kSlabGrowOneWayMaxShift,
        shift < kSlabGrowMaxShift && cap >= slab_bound &&
            std::min(size_bound,
                     BoundsAt(static_cast<subtle::percpu::Shift>(shift + 1))(size_class)) >
                slab_bound);
    if (cap + 1 < b) return std::max<size_t>((cap + 1) / 2, 1);
    if (successive > 0 && cap >= 3 * b) {
      const size_t doubling = size_t{1} << std::min<size_t>(successive, 10);
      return b * std::min((cap / b + 1) / 2, doubling);
    }
    return b;
  }

  // Counts a swing of a large class on the CPU; the kLargeSteadySwings-th ends its start-up: the
  // large classes' steady bound applies and the budget grows, once.
  static void CountLargeSwing(PerCpuRecord* r) {
    if (r->large_steady.load(std::memory_order_relaxed)) return;
    const uint32_t swings = r->large_swings.load(std::memory_order_relaxed) + 1;
    r->large_swings.store(swings, std::memory_order_relaxed);
    if (swings >= kLargeSteadySwings) EndLargeStartup(r);
  }
  __attribute__((noinline, cold)) static void EndLargeStartup(PerCpuRecord* r) {
    if (r->large_steady.exchange(true, std::memory_order_relaxed)) return;
    r->available.fetch_add(kLargeObjectSteadyBudget, std::memory_order_relaxed);
    r->capacity.fetch_add(kLargeObjectSteadyBudget, std::memory_order_relaxed);
  }

  // Counts a miss in the CPU's slab-growth window (at its class's slab bound or not) and, when the
  // window is complete, closes it and marks a growth due if the window, or the run of one-way
  // windows it completes (counted while `one_way_grows`: below kSlabGrowOneWayMaxShift), asks for
  // one.
  static void CountForSlabGrowth(PerCpuRecord* r, bool overflow, bool one_way_grows,
                                 bool at_slab_bound) {
    if (at_slab_bound) {
      std::atomic<uint32_t>& bound =
          overflow ? r->window_bound_overflows : r->window_bound_underflows;
      bound.store(bound.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    const uint32_t misses = r->window_misses.load(std::memory_order_relaxed) + 1;
    if (misses < kSlabGrowWindow) {
      r->window_misses.store(misses, std::memory_order_relaxed);
      return;
    }
    const uint32_t under = r->window_bound_underflows.load(std::memory_order_relaxed);
    const uint32_t over = r->window_bound_overflows.load(std::memory_order_relaxed);
    r->window_misses.store(0, std::memory_order_relaxed);
    r->window_bound_underflows.store(0, std::memory_order_relaxed);
    r->window_bound_overflows.store(0, std::memory_order_relaxed);
    const uint32_t one_way =
        one_way_grows && (under >= kSlabGrowOneWayMisses || over >= kSlabGrowOneWayMisses)
            ? r->one_way_windows.load(std::memory_order_relaxed) + 1
            : 0;
    const bool swing = under >= kSlabGrowBoundMisses && over >= kSlabGrowBoundMisses;
    if (swing || one_way >= kSlabGrowOneWayWindows) {
      r->one_way_windows.store(0, std::memory_order_relaxed);
      r->slab_growth_due.store(true, std::memory_order_relaxed);
    } else {
      r->one_way_windows.store(one_way, std::memory_order_relaxed);
    }
  }

  // Raises the class's capacity by up to k slots within the CPU's budget.
  void Grow(int cpu, size_t size_class, size_t k, ObjectsToReturn* to_return) {
    PerCpuRecord* r = record(cpu);
    const size_t size = Forwarder::class_to_size(size_class);
    if (size == 0) return;
    const size_t want = size * k;
    uint64_t available = r->available.load(std::memory_order_relaxed);
    size_t acquired;
    do {
      acquired = std::min<uint64_t>(want, available);
    } while (!r->available.compare_exchange_weak(available, available - acquired,
                                                  std::memory_order_relaxed));
    if (want > acquired) acquired += Steal(cpu, size_class, want - acquired, to_return);
    const size_t n_max = std::min(k, acquired / size);
    // The bound of the slab the header lies in: a resize may switch slabs at any moment.
    const size_t n =
        n_max == 0 ? 0
                   : slab_.GrowWithin(cpu, size_class, n_max, [this, size_class](
                                                                   subtle::percpu::Shift shift) {
                       return BoundsAt(shift)(size_class);
                     });
    const size_t unused = acquired - n * size;
    if (unused > 0) r->available.fetch_add(unused, std::memory_order_relaxed);
  }

  // Takes capacity from other classes of the same CPU; the bytes obtained.
  size_t Steal(int cpu, size_t dest, size_t bytes, ObjectsToReturn* to_return) {
    PerCpuRecord* r = record(cpu);
    size_t acquired = 0;
    const size_t start = r->steal_cursor;
    size_t c = start;
    // The classes after the cursor, round classes 1 ... kCpuCacheClasses - 1 and ending with the
    // cursor's own; only classes with a bound can hold capacity, so the walk visits those alone.
    size_t i = 0;
    for (; i < bounded_classes_; ++i) {
      c = next_bounded_class_[c];
      if (c == dest) continue;
      const subtle::percpu::SlabHeader h = slab_.Header(cpu, c);
      if (h.IsLocked() || h.end == h.begin) continue;
      const size_t len = static_cast<size_t>(h.current - h.begin);
      const size_t capacity = static_cast<size_t>(h.end - h.begin);
      const size_t b = Forwarder::num_objects_to_move(c);
      const size_t size = Forwarder::class_to_size(c);
      const uint32_t state = __atomic_load_n(&r->class_state[c], __ATOMIC_RELAXED);
      const uint32_t ticks = ClassState::idle_ticks(state);
      __atomic_store_n(&r->class_state[c],
                       ClassState::Make(ClassState::last_overflow(state), ticks + 1,
                                        ClassState::successive(state)),
                       __ATOMIC_RELAXED);
      if (static_cast<int>(ticks) < StealThreshold(size, b, len, capacity)) continue;
      if (len >= capacity) {
        if (to_return == nullptr) continue;
        if (to_return->count == 0) break;
        int popped_cpu;
        void* obj = slab_.Pop(c, &popped_cpu);
        if (obj != nullptr) {
          --to_return->count;
          to_return->size_class[to_return->count] = static_cast<uint8_t>(c);
          to_return->object[to_return->count] = obj;
        }
      }
      if (slab_.Shrink(cpu, c)) acquired += size;
      if (subtle::percpu::CurrentCpu(slab_.virtual_cpu_id_offset()) != cpu ||
          acquired >= bytes) {
        break;
      }
    }
    // A full round ends where it started.
    r->steal_cursor = i == bounded_classes_ ? start : c;
    return acquired;
  }

  // ---- Upkeep, run from the background thread or the extension interface, never from the
  // allocation paths.

  // Bytes of objects cached on `cpu` (0 when it was never populated).
  uint64_t UsedBytes(int cpu) const {
    if (!__atomic_load_n(&record(cpu)->populated, __ATOMIC_ACQUIRE)) return 0;
    uint64_t used = 0;
    for (size_t c = 1; c < kCpuCacheClasses; ++c) {
      used += Forwarder::class_to_size(c) * slab_.Length(cpu, c);
    }
    return used;
  }

  // Empties every class of `cpu`; the bytes of objects released.
  uint64_t Reclaim(int cpu) {
    PerCpuRecord* r = record(cpu);
    uint64_t bytes = 0;
    core::base_internal::SpinLockHolder h(&r->lock);
    if (__atomic_load_n(&r->populated, __ATOMIC_ACQUIRE)) {
      slab_.Drain(cpu, DrainHandler<Forwarder>{this, &bytes});
      ++r->reclaims;
    }
    return bytes;
  }

  // The idle pass: drains each populated CPU whose cached bytes and misses did not change since
  // the previous pass and which still holds objects.
  void ReclaimIdleCpus() {
    const int n = core::base_internal::NumCPUs();
    for (int cpu = 0; cpu < n; ++cpu) {
      PerCpuRecord* r = record(cpu);
      if (!__atomic_load_n(&r->populated, __ATOMIC_ACQUIRE)) continue;
      const uint64_t used = UsedBytes(cpu);
      const uint64_t misses = MissesSince(r, kIdleMark);
      AdvanceMark(r, kIdleMark);
      if (used != 0 && used == r->reclaim_used_bytes && misses == 0) (void)Reclaim(cpu);
      r->reclaim_used_bytes = used;
    }
  }

  // Moves byte budget towards the CPUs that missed most since the previous shuffle.
  void ShuffleCpuCaches() {
    struct Entry {
      int cpu;
      uint64_t misses;
    };
    constexpr size_t kInPlace = 16;
    const int n = core::base_internal::NumCPUs();
    Entry in_place[kInPlace];
    Entry* entries = in_place;
    const size_t room = static_cast<size_t>(n);
    if (room > kInPlace) entries = static_cast<Entry*>(::operator new(room * sizeof(Entry)));
    size_t count = 0;
    int max_cpu = -1;
    for (int cpu = 0; cpu < n; ++cpu) {
      PerCpuRecord* r = record(cpu);
      if (!__atomic_load_n(&r->populated, __ATOMIC_ACQUIRE)) continue;
      entries[count++] = Entry{cpu, MissesSince(r, kShuffleMark)};
      max_cpu = cpu;
    }
    if (count > 0) {
      const size_t k = std::min<size_t>(count, kMaxShuffleDestinations);
      std::partial_sort(entries, entries + k, entries + count, [](const Entry& a, const Entry& b) {
        return a.misses > b.misses || (a.misses == b.misses && a.cpu < b.cpu);
      });
      const uint64_t bytes = static_cast<uint64_t>(
          static_cast<double>(Forwarder::max_per_cpu_cache_size()) * kShuffleFraction);
      for (size_t i = 0; i < k; ++i) StealFromOtherCache(entries[i].cpu, max_cpu, bytes);
      for (int cpu = 0; cpu < n; ++cpu) AdvanceMark(record(cpu), kShuffleMark);
    }
    if (entries != in_place) ::operator delete(entries, room * sizeof(Entry));
  }

  // Takes up to `bytes` of capacity from CPUs up to `max_cpu` that missed clearly less than `cpu`
  // and gives it to `cpu`'s budget.
  void StealFromOtherCache(int cpu, int max_cpu, size_t bytes) {
    PerCpuRecord* dest = record(cpu);
    const uint64_t du = Since(dest->underflows, kShuffleMark);
    const uint64_t dov = Since(dest->overflows, kShuffleMark);
    if (du == 0 && dov == 0) return;
    int src = std::min(static_cast<int>(steal_cpu_cursor_), max_cpu);
    if (max_cpu <= 0 || bytes == 0) {
      steal_cpu_cursor_ = static_cast<uint64_t>(std::max(src, 0));
      return;
    }
    const double limit = static_cast<double>(Forwarder::max_per_cpu_cache_size());
    size_t acquired = 0;
    for (int offset = 1; offset <= max_cpu && acquired < bytes; ++offset) {
      src = src <= 0 ? max_cpu : src - 1;
      if (src == cpu) continue;
      PerCpuRecord* s = record(src);
      if (!__atomic_load_n(&s->populated, __ATOMIC_ACQUIRE)) continue;
      if (static_cast<double>(s->capacity.load(std::memory_order_relaxed)) <
          kMinSourceCapacityFraction * limit) {
        continue;
      }
      const uint64_t su = Since(s->underflows, kShuffleMark);
      const uint64_t so = Since(s->overflows, kShuffleMark);
      if (static_cast<double>(su) > kSourceMissFraction * static_cast<double>(du) ||
          static_cast<double>(so) > kSourceMissFraction * static_cast<double>(dov)) {
        continue;
      }
      const size_t start = s->steal_cursor;
      size_t c = start;
      for (size_t i = 1; i < kCpuCacheClasses; ++i) {
        c = start + i;
        if (c >= kCpuCacheClasses) c -= kCpuCacheClasses - 1;
        const subtle::percpu::SlabHeader h = slab_.Header(src, c);
        if (h.IsLocked() || h.end == h.begin) continue;
        const size_t len = static_cast<size_t>(h.current - h.begin);
        const size_t capacity = static_cast<size_t>(h.end - h.begin);
        const size_t size = Forwarder::class_to_size(c);
        const uint32_t state = __atomic_load_n(&s->class_state[c], __ATOMIC_RELAXED);
        const uint32_t ticks = ClassState::idle_ticks(state);
        __atomic_store_n(&s->class_state[c],
                         ClassState::Make(ClassState::last_overflow(state), ticks + 1,
                                          ClassState::successive(state)),
                         __ATOMIC_RELAXED);
        if (static_cast<int>(ticks) <
            StealThreshold(size, Forwarder::num_objects_to_move(c), len, capacity)) {
          continue;
        }
        size_t removed;
        {
          core::base_internal::SpinLockHolder lock(&s->lock);
          removed = slab_.ShrinkOtherCache(src, c, 1, [](size_t size_class, void** batch,
                                                         size_t count) {
            ReturnToTransferCache(size_class, batch, count);
          });
          if (removed == 1) {
            acquired += size;
            s->capacity.fetch_sub(size, std::memory_order_relaxed);
          }
        }
        if (acquired >= bytes) break;
      }
      dest->steal_cursor = c;
    }
    steal_cpu_cursor_ = static_cast<uint64_t>(src);
    if (acquired > 0) {
      uint64_t available = dest->available.load(std::memory_order_relaxed);
      while (!dest->available.compare_exchange_weak(available, available + acquired,
                                                     std::memory_order_relaxed)) {
      }
      dest->capacity.fetch_add(acquired, std::memory_order_relaxed);
    }
  }

  // Switches every CPU to a slab one step larger when overflows dominate the misses since the
  // previous check, one step smaller when underflows do. Waits for a growth the misses started.
  void ResizeSlabIfNeeded() {
    core::base_internal::SpinLockHolder resize(&resize_lock_);
    const subtle::percpu::Shift old_shift = slab_.shift();
    const int n = core::base_internal::NumCPUs();
    uint64_t u = 0, o = 0;
    for (int cpu = 0; cpu < n; ++cpu) {
      PerCpuRecord* r = record(cpu);
      u += Since(r->underflows, kResizeMark);
      o += Since(r->overflows, kResizeMark);
      AdvanceMark(r, kResizeMark);
    }
    const double grow_threshold = Forwarder::dynamic_slab_grow_threshold();
    const double shrink_threshold = Forwarder::dynamic_slab_shrink_threshold();
    subtle::percpu::Shift new_shift;
    if (static_cast<double>(o) > grow_threshold * static_cast<double>(u)) {
      if (old_shift == subtle::percpu::kMaxSlabShift) return;
      new_shift = static_cast<subtle::percpu::Shift>(old_shift + 1);
      grow_count_[new_shift - subtle::percpu::kMinSlabShift].fetch_add(
          1, std::memory_order_relaxed);
    } else if (static_cast<double>(u) * shrink_threshold > static_cast<double>(o)) {
      if (old_shift == subtle::percpu::kMinSlabShift) return;
      new_shift = static_cast<subtle::percpu::Shift>(old_shift - 1);
      shrink_count_[new_shift - subtle::percpu::kMinSlabShift].fetch_add(
          1, std::memory_order_relaxed);
    } else {
      return;
    }
    ResizeSlabTo(new_shift);
  }

  // Moves every CPU to a slab block of `new_shift`: their objects go to the transfer caches and
  // their capacity back to their budgets. The caller holds resize_lock_.
  void ResizeSlabTo(subtle::percpu::Shift new_shift) {
    const int n = core::base_internal::NumCPUs();
    const size_t new_size = static_cast<size_t>(n) << new_shift;
    Forwarder::ArenaUpdateAllocatedAndNonresident(static_cast<int64_t>(new_size), 0);
    Forwarder::ShrinkToUsageLimit();
    for (int cpu = 0; cpu < n; ++cpu) record(cpu)->lock.Lock();
    const size_t index = new_shift - subtle::percpu::kMinSlabShift;
    void* block = slabs_by_shift_[index];
    size_t reused = 0;
    if (block != nullptr) {
      madvise(block, new_size, MADV_HUGEPAGE);
      reused = new_size;
    } else {
      block = Forwarder::AllocReportedImpending(new_size, std::align_val_t{4096});
      if (block == nullptr) {
        // Past the memory the system grants (a free there can grow the slab): the cache keeps
        // its slab, and a later miss may grow it again.
        for (int cpu = 0; cpu < n; ++cpu) record(cpu)->lock.Unlock();
        Forwarder::ArenaUpdateAllocatedAndNonresident(-static_cast<int64_t>(new_size), 0);
        return;
      }
      if constexpr (!kForwarderAllocReadsAsZero<Forwarder>) memset(block, 0, new_size);
      slabs_by_shift_[index] = block;
    }
    const std::pair<void*, size_t> old = slab_.ResizeSlabs(
        new_shift, static_cast<typename Slab::Slabs*>(block), &Forwarder::Alloc,
        BoundsAt(new_shift),
        [this](int cpu) { return __atomic_load_n(&record(cpu)->populated, __ATOMIC_ACQUIRE); },
        DrainHandler<Forwarder>{this, nullptr});
    for (int cpu = 0; cpu < n; ++cpu) record(cpu)->lock.Unlock();
    // The old block stays for a later resize back to its shift; its memory goes back now.
    if (madvise(old.first, old.second, MADV_NOHUGEPAGE) != 0 ||
        madvise(old.first, old.second, MADV_DONTNEED) != 0) {
      dynamic_slab_madvise_failed_bytes_.fetch_add(old.second, std::memory_order_relaxed);
    }
    Forwarder::ArenaUpdateAllocatedAndNonresident(-static_cast<int64_t>(old.second),
                                                  static_cast<int64_t>(old.second - reused));
  }

  // The cache's text report.
  void Print(Printer* out) const {
    static constexpr char kSeparator[] = "------------------------------------------------\n";
    out->AppendFormatted("%s", kSeparator);
    out->AppendFormatted("Bytes in per-CPU caches (per cpu limit: %u bytes)\n",
                         Forwarder::max_per_cpu_cache_size());
    out->AppendFormatted("%s", kSeparator);
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) CPU_ZERO(&allowed);
    const int n = core::base_internal::NumCPUs();
    for (int cpu = 0; cpu < n; ++cpu) {
      const uint64_t used = UsedBytes(cpu);
      out->AppendFormatted(
          "cpu %3d: %12u bytes (%7.1f MiB) with%12u bytes unallocated %s%s\n", cpu, used,
          static_cast<double>(used) / 1048576.0,
          record(cpu)->available.load(std::memory_order_relaxed),
          IsActiveCpu(allowed, cpu) ? " active" : "", IsPopulated(cpu) ? " populated" : "");
    }
    out->AppendFormatted("%s", kSeparator);
    out->AppendFormatted("Size class capacity statistics in per-cpu caches\n");
    out->AppendFormatted("%s", kSeparator);
    for (size_t c = 0; c < kCpuCacheClasses; ++c) {
      const CapacityStats s = ClassCapacityStats(c);
      out->AppendFormatted(
          "class %3d [ %8zu bytes ] : %6zu (minimum),%7.1f (average),%6zu (maximum),%6zu maximum "
          "allowed capacity\n",
          static_cast<int>(c), Forwarder::class_to_size(c), s.min, s.avg, s.max, s.max_allowed);
    }
    out->AppendFormatted("%s", kSeparator);
    out->AppendFormatted("Number of per-CPU cache underflows, overflows, and reclaims\n");
    out->AppendFormatted("%s", kSeparator);
    uint64_t total_u = 0, total_o = 0, total_r = 0;
    for (int cpu = 0; cpu < n; ++cpu) {
      total_u += record(cpu)->underflows[0].load(std::memory_order_relaxed);
      total_o += record(cpu)->overflows[0].load(std::memory_order_relaxed);
      total_r += record(cpu)->reclaims;
    }
    out->AppendFormatted("Total  :");
    PrintMissLine(out, total_u, total_o, total_r);
    for (int cpu = 0; cpu < n; ++cpu) {
      out->AppendFormatted("cpu %3d:", cpu);
      PrintMissLine(out, record(cpu)->underflows[0].load(std::memory_order_relaxed),
                    record(cpu)->overflows[0].load(std::memory_order_relaxed),
                    record(cpu)->reclaims);
    }
    out->AppendFormatted("%s", kSeparator);
    out->AppendFormatted("Per-CPU cache slab resizing info:\n");
    out->AppendFormatted("%s", kSeparator);
    for (int shift = subtle::percpu::kMinSlabShift; shift <= subtle::percpu::kMaxSlabShift;
         ++shift) {
      const size_t i = static_cast<size_t>(shift - subtle::percpu::kMinSlabShift);
      out->AppendFormatted("shift %3d:", shift);
      out->AppendFormatted("%12u growths, %12u shrinkages\n",
                           grow_count_[i].load(std::memory_order_relaxed),
                           shrink_count_[i].load(std::memory_order_relaxed));
    }
    out->AppendFormatted("%12u bytes for which MADVISE_DONTNEED failed\n",
                         dynamic_slab_madvise_failed_bytes_.load(std::memory_order_relaxed));
  }

  // The same data as text-proto fields of `region`.
  void PrintInPbtxt(PbtxtRegion* region) const {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) CPU_ZERO(&allowed);
    const int n = core::base_internal::NumCPUs();
    for (int cpu = 0; cpu < n; ++cpu) {
      PbtxtRegion entry = region->CreateSubRegion("cpu_cache");
      entry.PrintI64("cpu", cpu);
      entry.PrintI64("used", static_cast<int64_t>(UsedBytes(cpu)));
      entry.PrintI64("unused",
                     static_cast<int64_t>(record(cpu)->available.load(std::memory_order_relaxed)));
      entry.PrintBool("active", IsActiveCpu(allowed, cpu));
      entry.PrintBool("populated", IsPopulated(cpu));
      entry.PrintI64("underflows", static_cast<int64_t>(
                                       record(cpu)->underflows[0].load(std::memory_order_relaxed)));
      entry.PrintI64("overflows", static_cast<int64_t>(
                                      record(cpu)->overflows[0].load(std::memory_order_relaxed)));
      entry.PrintI64("reclaims", static_cast<int64_t>(record(cpu)->reclaims));
    }
    for (size_t c = 0; c < kCpuCacheClasses; ++c) {
      const CapacityStats s = ClassCapacityStats(c);
      PbtxtRegion entry = region->CreateSubRegion("size_class_capacity");
      entry.PrintI64("min_capacity", static_cast<int64_t>(s.min));
      entry.PrintDouble("avg_capacity", s.avg);
      entry.PrintI64("max_capacity", static_cast<int64_t>(s.max));
      entry.PrintI64("max_allowed_capacity", static_cast<int64_t>(s.max_allowed));
    }
    for (int shift = subtle::percpu::kMinSlabShift; shift <= subtle::percpu::kMaxSlabShift;
         ++shift) {
      const size_t i = static_cast<size_t>(shift - subtle::percpu::kMinSlabShift);
      PbtxtRegion entry = region->CreateSubRegion("dynamic_slab");
      entry.PrintI64("shift", shift);
      entry.PrintI64("grow_count",
                     static_cast<int64_t>(grow_count_[i].load(std::memory_order_relaxed)));
      entry.PrintI64("shrink_count",
                     static_cast<int64_t>(shrink_count_[i].load(std::memory_order_relaxed)));
    }
    region->PrintI64("dynamic_slab_madvise_failed_bytes",
                     static_cast<int64_t>(
                         dynamic_slab_madvise_failed_bytes_.load(std::memory_order_relaxed)));
  }

  // Objects cached for the class on every populated CPU.
  uint64_t CachedObjects(size_t size_class) const {
    uint64_t total = 0;
    const int n = core::base_internal::NumCPUs();
    for (int cpu = 0; cpu < n; ++cpu) {
      if (IsPopulated(cpu)) total += slab_.Length(cpu, size_class);
    }
    return total;
  }

  // Bytes of objects cached on every CPU.
  uint64_t TotalUsedBytes() const {
    uint64_t total = 0;
    const int n = core::base_internal::NumCPUs();
    for (int cpu = 0; cpu < n; ++cpu) total += UsedBytes(cpu);
    return total;
  }

  // Slab resizes counted per resulting shift (index shift - 14).
  uint64_t grow_count(size_t index) const {
    return grow_count_[index].load(std::memory_order_relaxed);
  }
  uint64_t shrink_count(size_t index) const {
    return shrink_count_[index].load(std::memory_order_relaxed);
  }

  // Called for each class whose objects leave a CPU (drain or slab resize): the objects go to the
  // transfer caches and the class's former capacity back to the CPU's budget.
  void Drained(int cpu, size_t size_class, void** batch, size_t count, size_t cap,
               uint64_t* bytes) {
    const size_t size = Forwarder::class_to_size(size_class);
    if (bytes != nullptr) *bytes += count * size;
    record(cpu)->available.fetch_add(cap * size, std::memory_order_relaxed);
    ReturnToTransferCache(size_class, batch, count);
  }

  // The capacity bounds at `shift`.
  GetShiftMaxCapacity BoundsAt(subtle::percpu::Shift shift) const {
    return GetShiftMaxCapacity{class_max_capacity_, shift, 0};
  }

  // Fills class_max_capacity from the size map and the cold class list.
  void ComputeBounds() {
    const core::Span<const size_t> cold = Forwarder::cold_size_classes();
    for (size_t c = 0; c < kCpuCacheClasses; ++c) {
      uint16_t bound;
      const bool in_cold_list = std::binary_search(cold.begin(), cold.end(), c);
      if (c == 0 || Forwarder::bypasses_cpu_cache(c) || Forwarder::class_to_size(c) == 0) {
        bound = 0;
      } else if (c < kNumBaseClasses) {
        bound = c <= kLastSmallClass ? kSmallClassBound
                                     : (in_cold_list ? kColdListBound : kOrdinaryBound);
      } else {
        bound = in_cold_list ? kColdListBound : 0;
      }
      class_max_capacity_[c] = bound;
    }
    // A bound at a smaller shift is at most the one at the largest: these classes are the only
    // ones that hold capacity at any shift.
    bounded_classes_ = 0;
    size_t first = 0;
    for (size_t c = 1; c < kCpuCacheClasses; ++c) {
      if (class_max_capacity_[c] == 0) continue;
      if (first == 0) first = c;
      ++bounded_classes_;
    }
    // next_bounded_class_[c]: the first bounded class after c, wrapping round to the first.
    size_t next = first;
    for (size_t c = kCpuCacheClasses; c-- > 0;) {
      next_bounded_class_[c] = static_cast<uint8_t>(next);
      if (c > 0 && class_max_capacity_[c] != 0) next = c;
    }
  }

  Slab& slab() { return slab_; }
  PerCpuRecord* record(int cpu) const {
    return reinterpret_cast<PerCpuRecord*>(cpu_records_ +
                                           static_cast<size_t>(cpu) * kPerCpuRecordBytes);
  }
  bool HasRecords() const { return cpu_records_ != nullptr; }
  uint16_t class_max_capacity(size_t c) const { return class_max_capacity_[c]; }

  // Takes and releases the resize lock and every CPU's lock, in ascending CPU order (fork): a
  // child never inherits a resize that a thread of the parent had begun.
  void LockAllCpus() {
    if (cpu_records_ == nullptr) return;
    resize_lock_.Lock();
    const int n = core::base_internal::NumCPUs();
    for (int cpu = 0; cpu < n; ++cpu) record(cpu)->lock.Lock();
  }
  void UnlockAllCpus() {
    if (cpu_records_ == nullptr) return;
    const int n = core::base_internal::NumCPUs();
    for (int cpu = n - 1; cpu >= 0; --cpu) record(cpu)->lock.Unlock();
    resize_lock_.Unlock();
  }

 private:
  // The marks of the miss counters: index 0 holds the totals, each pass keeps its own mark.
  static constexpr int kShuffleMark = 1;
  static constexpr int kIdleMark = 2;
  static constexpr int kResizeMark = 3;

  struct CapacityStats {
    size_t min;
    double avg;
    size_t max;
    size_t max_allowed;
  };

  // counter[0] - counter[mark], 0 when the mark is ahead.
  static uint64_t Since(const std::atomic<uint64_t>* counter, int mark) {
    const uint64_t total = counter[0].load(std::memory_order_relaxed);
    const uint64_t at_mark = counter[mark].load(std::memory_order_relaxed);
    return total > at_mark ? total - at_mark : 0;
  }
  static uint64_t MissesSince(const PerCpuRecord* r, int mark) {
    return Since(r->underflows, mark) + Since(r->overflows, mark);
  }
  static void AdvanceMark(PerCpuRecord* r, int mark) {
    r->underflows[mark].store(r->underflows[0].load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
    r->overflows[mark].store(r->overflows[0].load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
  }

  // The idle ticks a class must have seen before its capacity may be taken: small objects need
  // more, a stack holding between one and two batches one more, a stack with free slots one less.
  static int StealThreshold(size_t size, size_t b, size_t len, size_t capacity) {
    const int big = (b <= len && len < 2 * b) ? 1 : 0;
    const int not_full = len < capacity ? 1 : 0;
    if (size <= 144) return 3 + big - not_full;
    if (size <= 1024) return 2 + big - not_full;
    if (size <= 65536) return 1 - not_full;
    return 0;
  }

  // Hands `count` objects of the class to the transfer caches, a batch at a time.
  static void ReturnToTransferCache(size_t size_class, void** batch, size_t count) {
    const size_t b = std::max<size_t>(Forwarder::num_objects_to_move(size_class), 1);
    for (size_t done = 0; done < count;) {
      const size_t piece = std::min(b, count - done);
      Forwarder::InsertRange(size_class, core::Span<void*>(batch + done, piece));
      done += piece;
    }
  }

  bool IsPopulated(int cpu) const {
    return __atomic_load_n(&record(cpu)->populated, __ATOMIC_ACQUIRE);
  }
  static bool IsActiveCpu(const cpu_set_t& allowed, int cpu) {
    return cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed);
  }

  // Minimum, average and maximum capacity of a class over the populated CPUs, and its bound.
  CapacityStats ClassCapacityStats(size_t size_class) const {
    CapacityStats s{0, 0.0, 0, BoundsAt(slab_.shift())(size_class)};
    size_t populated = 0;
    size_t sum = 0;
    const int n = core::base_internal::NumCPUs();
    for (int cpu = 0; cpu < n; ++cpu) {
      if (!IsPopulated(cpu)) continue;
      const size_t cap = slab_.Capacity(cpu, size_class);
      s.min = populated == 0 ? cap : std::min(s.min, cap);
      s.max = std::max(s.max, cap);
      sum += cap;
      ++populated;
    }
    if (populated > 0) s.avg = static_cast<double>(sum) / static_cast<double>(populated);
    return s;
  }

  static void PrintMissLine(Printer* out, uint64_t underflows, uint64_t overflows,
                            uint64_t reclaims) {
    const double ratio = underflows == 0 ? 0.0
                                         : static_cast<double>(overflows) /
                                               static_cast<double>(underflows);
    out->AppendFormatted(
        "%12u underflows,%12u overflows, overflows / underflows: %5.2f, %12u reclaims\n",
        underflows, overflows, ratio, reclaims);
  }

  Slab slab_;
  char* cpu_records_ = nullptr;
  // The CPU the next steal between CPUs starts below.
  uint64_t steal_cpu_cursor_ = 0;
  std::atomic<uint64_t> grow_count_[subtle::percpu::kMaxSlabShift - subtle::percpu::kMinSlabShift +
                                    1] = {};
  std::atomic<uint64_t> shrink_count_[subtle::percpu::kMaxSlabShift -
                                      subtle::percpu::kMinSlabShift + 1] = {};
  std::atomic<uint64_t> dynamic_slab_madvise_failed_bytes_{0};
  uint16_t class_max_capacity_[kCpuCacheClasses] = {};
  // The classes with a non-zero bound, and for each class the next one of them in the round
  // that capacity stealing walks (classes 1 ... kCpuCacheClasses - 1).
  size_t bounded_classes_ = 0;
  uint8_t next_bounded_class_[kCpuCacheClasses] = {};
  static_assert(kCpuCacheClasses <= 256);
  // The block obtained for each shift 14 ... 18; blocks are reused, never freed.
  void* slabs_by_shift_[subtle::percpu::kMaxSlabShift - subtle::percpu::kMinSlabShift + 1] = {};
  // Serialises slab resizes: the background pass and the growth the misses ask for.
  core::base_internal::SpinLock resize_lock_{core::base_internal::kCooperativeAndKernel};
};

}  // namespace cpu_cache_internal
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_CPU_CACHE_H_
