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
// current CPU only; budget counters change atomically; the per-CPU lock serialises the lazy
// initialisation of a CPU's region with the upkeep and with fork. Nothing here allocates through the process
// allocator; temporary storage lives on the stack.
#ifndef PCMALLOC_CPU_CACHE_H_
#define PCMALLOC_CPU_CACHE_H_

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

inline constexpr size_t kCpuCacheClasses = kNumClasses;
inline constexpr size_t kPerCpuRecordBytes = 832;
inline constexpr size_t kRefillBufferEntries = 128;
inline constexpr int kObjectsToReturnEntries = 16;
inline constexpr uint16_t kSmallClassBound = 2048;
inline constexpr uint16_t kColdListBound = 152;
inline constexpr uint16_t kOrdinaryBound = 133;
inline constexpr size_t kLastSmallClass = 10;

// The capacity bound of each class at a smaller slab: at shift s the bound at the largest shift is
// halved (18 - s) times, and 3 less is left for the larger sentinel share; below 4 it is 0.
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
};
static_assert(sizeof(PerCpuRecord) <= kPerCpuRecordBytes);
static_assert(kPerCpuRecordBytes % 64 == 0);

// The cache's way to the rest of the allocator: the arena, the size map, the transfer caches and
// the parameters. Defined in cpu_cache.cc.
struct StaticForwarder {
  // Alloc hands out the metadata arena's fresh system memory, which reads as zero.
  static constexpr bool kAllocReadsAsZero = true;
  static void* Alloc(size_t size, std::align_val_t alignment);
  static size_t class_to_size(size_t size_class);
  static size_t num_objects_to_move(size_t size_class);
  static core::Span<const size_t> cold_size_classes();
  static uint64_t max_per_cpu_cache_size();
  static bool dynamic_slab_enabled();
  // Whether the class bypasses the per-CPU cache (served one object at a time by the sharded
  // transfer cache of the current CPU).
  static bool bypasses_cpu_cache(size_t size_class);
  static int RemoveRange(size_t size_class, void** batch, int n);
  static void InsertRange(size_t size_class, core::Span<void*> batch);
};

// Whether a forwarder's Alloc hands out memory that reads as zero (one that says so).
template <typename Forwarder>
inline constexpr bool kForwarderAllocReadsAsZero = requires {
  requires Forwarder::kAllocReadsAsZero;
};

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
    return Refill(cpu, size_class);
  }

  // The overflow handler: takes care of p, which did not fit on `cpu`'s stack.
  __attribute__((noinline)) bool OverflowHandler(int cpu, size_t size_class, void* p) {
    if (Forwarder::bypasses_cpu_cache(size_class)) {
      Forwarder::InsertRange(size_class, core::Span<void*>(&p, 1));
      return true;
    }
    record(cpu)->overflows[0].fetch_add(1, std::memory_order_relaxed);
    Overflow(p, size_class, cpu);
    return true;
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
      core::base_internal::SpinLockHolder h(&r->lock);
      if (!__atomic_load_n(&r->populated, __ATOMIC_RELAXED)) {
        slab_.InitCpu(cpu, BoundsAt(slab_.shift()));
        __atomic_store_n(&r->populated, true, __ATOMIC_RELEASE);
      }
    }
    const size_t m = BoundsAt(slab_.shift())(size_class);
    size_t cap = slab_.Capacity(cpu, size_class);
    const uint32_t state = __atomic_load_n(&r->class_state[size_class], __ATOMIC_RELAXED);
    const bool flip = !overflow && ClassState::last_overflow(state);
    const bool grow = cap < 2 * b || flip;
    const uint16_t successive =
        ClassState::last_overflow(state) == overflow
            ? static_cast<uint16_t>(ClassState::successive(state) + 1)
            : 0;
    __atomic_store_n(&r->class_state[size_class],
                     ClassState::Make(overflow, grow ? 0 : ClassState::idle_ticks(state),
                                      successive),
                     __ATOMIC_RELAXED);
    if (grow && cap != m) {
      size_t increase;
      if (flip) {
        increase = std::min(m - cap, b);
      } else if (overflow) {
        increase = 1;
      } else {
        increase = b > cap ? b - cap : 1;
      }
      Grow(cpu, size_class, increase, to_return);
      cap = slab_.Capacity(cpu, size_class);
    }
    if (cap + 1 < b) return std::max<size_t>((cap + 1) / 2, 1);
    if (successive > 0 && cap >= 3 * b) {
      const size_t doubling = size_t{1} << std::min<size_t>(successive, 10);
      return b * std::min((cap / b + 1) / 2, doubling);
    }
    return b;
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
    const size_t m = BoundsAt(slab_.shift())(size_class);
    const size_t n = n_max == 0 ? 0 : slab_.Grow(cpu, size_class, n_max, m);
    const size_t unused = acquired - n * size;
    if (unused > 0) r->available.fetch_add(unused, std::memory_order_relaxed);
  }

  // Takes capacity from other classes of the same CPU; the bytes obtained.
  size_t Steal(int cpu, size_t dest, size_t bytes, ObjectsToReturn* to_return) {
    PerCpuRecord* r = record(cpu);
    size_t acquired = 0;
    const size_t start = r->steal_cursor;
    size_t c = start;
    for (size_t i = 1; i < kCpuCacheClasses; ++i) {
      c = start + i;
      if (c >= kCpuCacheClasses) c -= kCpuCacheClasses - 1;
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
      const int big = (b <= len && len < 2 * b) ? 1 : 0;
      const int not_full = len < capacity ? 1 : 0;
      int threshold;
      if (size <= 144) {
        threshold = 3 + big - not_full;
      } else if (size <= 1024) {
        threshold = 2 + big - not_full;
      } else if (size <= 65536) {
        threshold = 1 - not_full;
      } else {
        threshold = 0;
      }
      if (static_cast<int>(ticks) < threshold) continue;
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
    r->steal_cursor = c;
    return acquired;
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
  }

  Slab& slab() { return slab_; }
  PerCpuRecord* record(int cpu) {
    return reinterpret_cast<PerCpuRecord*>(cpu_records_ +
                                           static_cast<size_t>(cpu) * kPerCpuRecordBytes);
  }
  bool HasRecords() const { return cpu_records_ != nullptr; }
  uint16_t class_max_capacity(size_t c) const { return class_max_capacity_[c]; }

  // Takes and releases every CPU's lock, in ascending CPU order (fork).
  void LockAllCpus() {
    if (cpu_records_ == nullptr) return;
    const int n = core::base_internal::NumCPUs();
    for (int cpu = 0; cpu < n; ++cpu) record(cpu)->lock.Lock();
  }
  void UnlockAllCpus() {
    if (cpu_records_ == nullptr) return;
    const int n = core::base_internal::NumCPUs();
    for (int cpu = n - 1; cpu >= 0; --cpu) record(cpu)->lock.Unlock();
  }

 private:
  Slab slab_;
  char* cpu_records_ = nullptr;
  uint16_t class_max_capacity_[kCpuCacheClasses] = {};
  // The block obtained for each shift 14 ... 18; blocks are reused, never freed.
  void* slabs_by_shift_[subtle::percpu::kMaxSlabShift - subtle::percpu::kMinSlabShift + 1] = {};
};

}  // namespace cpu_cache_internal
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_CPU_CACHE_H_
