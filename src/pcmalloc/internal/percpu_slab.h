// Per-CPU slabs: for every CPU and every size class, a small stack of free objects that a thread
// pushes onto and pops from without locks or atomic read-modify-write instructions, inside
// restartable sequences (percpu.h): a push or pop reads the CPU it runs on, finds that CPU's
// stack, and commits with one 16-bit store; the kernel restarts a sequence that is preempted,
// migrated or signalled before its commit, so it never commits on a CPU other than the one it
// read.
//
// Layout. One slab block of NumCPUs << shift bytes (shift 14 to 18); CPU c owns the region at
// c << shift. A region holds NumClasses 8-byte header words, then for each class with a non-zero
// capacity bound `bound` object slots. Positions are counted in 8-byte words from the region start
// and fit in 16 bits. Laying out a region writes only its headers: the stacks are spread over the
// whole region, and a page of slots becomes resident with the first push onto a stack in it, so a
// CPU keeps resident only the pages of the classes it serves.
//
// Prefetching. A push prefetches the object it takes, for writing: the next pop of its class
// returns it unless another push comes first, and where frees cross threads the object's line lies
// in the cache of the CPU that wrote it last, a miss the prefetch takes off the allocation. A pop reads its own slot only and prefetches nothing: the object below the
// top may be one that no caller has had yet, on a page nobody has touched, where a prefetch costs a
// failed page walk, on every pop while that page stays untouched (objects a refill brought and
// pops never reached). A pushed object is one a caller had, on a page the caller normally touched;
// one freed without ever being written costs that walk once per push.
//
// Header word (four 16-bit fields from the low end): current (one past the top object),
// saved_end (copy of end, kept while locked), begin (first object slot), end (one past the last
// usable slot). Unlocked: begin <= current <= end = saved_end. Locked: begin = 0xFFFF and end = 0,
// so every push finds the stack full and every pop finds it empty; all-zero (a CPU never
// initialised) behaves the same way.
//
// Operations on another CPU's stacks (InitCpuImpl, Drain, ShrinkOtherCache, ResizeSlabs) lock
// the headers with plain stores, fence the CPU, re-read to catch a concurrent capacity step,
// change the data and unlock. Their callers hold that CPU's lock (the per-CPU cache's).
//
// Push, Pop, the batch routines and the capacity steps run on the caller's current CPU only;
// they take no lock and allocate nothing. The caller's thread must be registered (IsFast).
#ifndef PCMALLOC_INTERNAL_PERCPU_SLAB_H_
#define PCMALLOC_INTERNAL_PERCPU_SLAB_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "core/base/internal/sysinfo.h"
#include "dunmerrick/api/base/internal/rseq_sequences.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/internal/percpu.h"

extern "C" {
// If the thread runs on `target` and *p equals old_value, stores new_value: target. -1 when *p
// differs; the caller's CPU when it is another one (nothing stored).
int PcmallocSlab_Internal_PerCpuCmpxchg64(int target, intptr_t* p, intptr_t old_value,
                                          intptr_t new_value, size_t virtual_cpu_id_offset);
// Pushes up to len objects, taken from the end of batch, onto the current CPU's stack of the
// class; the number pushed. len >= 1.
size_t PcmallocSlab_Internal_PushBatch(size_t size_class, void** batch, size_t len,
                                       uintptr_t slabs_and_shift, size_t virtual_cpu_id_offset);
// Pops up to len objects (top first) into batch[0 ...]; the number popped. len >= 1.
size_t PcmallocSlab_Internal_PopBatch(size_t size_class, void** batch, size_t len,
                                      uintptr_t slabs_and_shift, size_t virtual_cpu_id_offset);
}

namespace pcmalloc {
namespace pcmalloc_internal {
namespace subtle {
namespace percpu {

using Shift = uint8_t;
inline constexpr Shift kMinSlabShift = 14;
inline constexpr Shift kMaxSlabShift = 18;
inline constexpr uint64_t kLockedUpperHalf = 0x0000FFFF;
inline constexpr uintptr_t kShiftMask = 0xFF;

struct SlabHeader {
  uint16_t current;
  uint16_t saved_end;
  uint16_t begin;
  uint16_t end;

  static SlabHeader FromWord(uint64_t w) {
    return {static_cast<uint16_t>(w), static_cast<uint16_t>(w >> 16),
            static_cast<uint16_t>(w >> 32), static_cast<uint16_t>(w >> 48)};
  }
  uint64_t Word() const {
    return uint64_t{current} | uint64_t{saved_end} << 16 | uint64_t{begin} << 32 |
           uint64_t{end} << 48;
  }
  bool IsLocked() const { return begin == 0xFFFF; }
  bool IsInitialized() const { return begin != 0; }
};

template <size_t NumClasses>
class PcmallocSlab {
 public:
  // The slab block; opaque.
  struct Slabs;
  static constexpr size_t kHeaderBytes = NumClasses * 8;

  constexpr PcmallocSlab() = default;

  // Publishes a block: every region must be all zero or laid out. Not safe against concurrent
  // pushes and pops (ResizeSlabs is); used once at activation.
  void Init(Slabs* slabs, Shift shift, size_t virtual_cpu_id_offset) {
    virtual_cpu_id_offset_ = virtual_cpu_id_offset;
    __atomic_store_n(&slabs_and_shift_, reinterpret_cast<uintptr_t>(slabs) | shift,
                     __ATOMIC_RELEASE);
  }

  uintptr_t slabs_and_shift() const { return __atomic_load_n(&slabs_and_shift_, __ATOMIC_RELAXED); }
  size_t virtual_cpu_id_offset() const { return virtual_cpu_id_offset_; }
  Shift shift() const { return static_cast<Shift>(slabs_and_shift() & kShiftMask); }
  Slabs* slabs() const { return reinterpret_cast<Slabs*>(slabs_and_shift() & ~kShiftMask); }

  // Pushes p onto the class's stack on the current CPU: true, or false when it is full, with
  // *cpu the CPU the thread is on (set only then).
  __attribute__((always_inline)) bool Push(size_t size_class, void* p, int* cpu) {
    const uintptr_t word = slabs_and_shift();
    RseqArea* area = CurrentArea();
    uint64_t region, cur, scratch;
    // region = (cpu << shift) + word with the shift's low byte cleared: the block is page
    // aligned and cpu << shift has no low bits, so the sum's low byte is the shift. A full stack
    // leaves the sequence for `full` before its commit.
    __asm__ __volatile__ goto(
        VORNEL_RSEQ_INTERNAL_PROLOGUE("PcmallocSlab_Internal_Push")
        "movzwl (%[area], %[off]), %k[region]\n\t"
        "shlq %%cl, %[region]\n\t"
        "addq %%rcx, %[region]\n\t"
        "andq $-256, %[region]\n\t"
        "movzwl (%[region], %[cls], 8), %k[cur]\n\t"
        "cmpw 6(%[region], %[cls], 8), %w[cur]\n\t"
        "jae %l[full]\n\t"
        "movq %[p], (%[region], %[cur], 8)\n\t"
        "addl $1, %k[cur]\n\t"
        "movw %w[cur], (%[region], %[cls], 8)\n\t"  // the commit
        "4:\n\t"
        : [region] "=&r"(region), [cur] "=&r"(cur), [scratch] "=&r"(scratch)
        : [area] "r"(area), [off] "r"(virtual_cpu_id_offset_), [cls] "r"(size_class),
          [p] "r"(p), "c"(word)
        : "memory", "cc"
        : full);
    // The write prefetch by name: the compiler's builtin emits it only for a target that
    // declares it, and a processor without it executes the encoding as a no-op.
    __asm__ __volatile__("prefetchw (%0)" : : "r"(p));
    return true;
  full:
    // The CPU now (the one the push read, unless the thread has just moved).
    *cpu = static_cast<int>(static_cast<int16_t>(CurrentCpu(virtual_cpu_id_offset_)));
    return false;
  }

  // Pops the top object of the class's stack on the current CPU, or null when it is empty, with
  // *cpu the CPU the thread is on (set only then).
  __attribute__((always_inline)) void* Pop(size_t size_class, int* cpu) {
    const uintptr_t word = slabs_and_shift();
    RseqArea* area = CurrentArea();
    uint64_t region, cur, scratch;
    void* result;
    // An empty stack leaves the sequence for `empty` before its commit.
    __asm__ __volatile__ goto(
        VORNEL_RSEQ_INTERNAL_PROLOGUE("PcmallocSlab_Internal_Pop")
        "movzwl (%[area], %[off]), %k[region]\n\t"
        "shlq %%cl, %[region]\n\t"
        "addq %%rcx, %[region]\n\t"
        "andq $-256, %[region]\n\t"
        "movzwl (%[region], %[cls], 8), %k[cur]\n\t"
        "cmpw 4(%[region], %[cls], 8), %w[cur]\n\t"
        "jbe %l[empty]\n\t"
        "movq -8(%[region], %[cur], 8), %[result]\n\t"
        "subl $1, %k[cur]\n\t"
        "movw %w[cur], (%[region], %[cls], 8)\n\t"  // the commit
        "4:\n\t"
        : [region] "=&r"(region), [cur] "=&r"(cur), [scratch] "=&r"(scratch),
          [result] "=&r"(result)
        : [area] "r"(area), [off] "r"(virtual_cpu_id_offset_), [cls] "r"(size_class), "c"(word)
        : "memory", "cc"
        : empty);
    // No stack holds null: the caller's test of the result folds away.
    if (result == nullptr) __builtin_unreachable();
    return result;
  empty:
    *cpu = static_cast<int>(static_cast<int16_t>(CurrentCpu(virtual_cpu_id_offset_)));
    return nullptr;
  }

  size_t PushBatch(size_t size_class, void** batch, size_t len) {
    return PcmallocSlab_Internal_PushBatch(size_class, batch, len, slabs_and_shift(),
                                           virtual_cpu_id_offset_);
  }
  size_t PopBatch(size_t size_class, void** batch, size_t len) {
    return PcmallocSlab_Internal_PopBatch(size_class, batch, len, slabs_and_shift(),
                                          virtual_cpu_id_offset_);
  }

  // The bytes one region needs for the given capacity bounds (size_t(size_t class)).
  template <typename Capacity>
  static size_t RegionBytes(Capacity capacity) {
    size_t p = kHeaderBytes;
    for (size_t c = 0; c < NumClasses; ++c) {
      const size_t cap = capacity(c);
      p += 8 * cap;
    }
    return p;
  }

  // Lays out and initialises one CPU's region: every class empty with capacity 0.
  template <typename Capacity>
  static void InitCpuImpl(Slabs* slabs, Shift shift, int cpu, size_t virtual_cpu_id_offset,
                          Capacity capacity) {
    char* region = RegionOf(slabs, shift, cpu);
    LockAllHeaders(region, cpu, virtual_cpu_id_offset);
    uint16_t begin[NumClasses];
    char* p = region + kHeaderBytes;
    for (size_t c = 0; c < NumClasses; ++c) {
      const size_t cap = capacity(c);
      if (static_cast<uint16_t>(cap) != cap) {
        Crash(kCrashPlain, __FILE__, __LINE__, "static_cast<uint16_t>(cap) == cap");
      }
      const size_t offset = static_cast<size_t>(p - region) / 8;
      if (static_cast<uint16_t>(offset) != offset) {
        Crash(kCrashPlain, __FILE__, __LINE__, "static_cast<uint16_t>(offset) == offset");
      }
      begin[c] = static_cast<uint16_t>(offset);
      p += 8 * cap;
      if (static_cast<size_t>(p - region) > (size_t{1} << shift)) {
        Crash(kCrashPlain, __FILE__, __LINE__, "per-CPU memory exceeded, have ",
              size_t{1} << shift, " need ", static_cast<size_t>(p - region));
      }
    }
    for (size_t c = 0; c < NumClasses; ++c) StoreCurrent(region, c, begin[c]);
    FenceCpu(cpu, virtual_cpu_id_offset);
    for (size_t c = 0; c < NumClasses; ++c) {
      StoreHeader(region, c, SlabHeader{begin[c], begin[c], begin[c], begin[c]});
    }
  }

  template <typename Capacity>
  void InitCpu(int cpu, Capacity capacity) {
    InitCpuImpl(slabs(), shift(), cpu, virtual_cpu_id_offset_, capacity);
  }

  // Empties every stack of one CPU: f(cpu, class, batch, count, former capacity) for each class;
  // every class is left with capacity 0.
  template <typename DrainHandler>
  void Drain(int cpu, DrainHandler f) {
    if (!(cpu >= 0)) Crash(kCrashPlain, __FILE__, __LINE__, "cpu >= 0");
    if (!(cpu < core::base_internal::NumCPUs())) {
      Crash(kCrashPlain, __FILE__, __LINE__, "cpu < core::base_internal::NumCPUs()");
    }
    char* region = RegionOf(slabs(), shift(), cpu);
    uint16_t begin[NumClasses];
    for (size_t c = 0; c < NumClasses; ++c) {
      const SlabHeader h = LoadHeader(region, c);
      if (h.IsLocked()) Crash(kCrashPlain, __FILE__, __LINE__, "!hdr.IsLocked()");
      begin[c] = h.begin;
    }
    LockAllHeaders(region, cpu, virtual_cpu_id_offset_);
    for (size_t c = 0; c < NumClasses; ++c) {
      const SlabHeader h = LoadHeader(region, c);
      f(cpu, c, reinterpret_cast<void**>(region) + begin[c],
        static_cast<size_t>(h.current - begin[c]), static_cast<size_t>(h.saved_end - begin[c]));
    }
    for (size_t c = 0; c < NumClasses; ++c) StoreCurrent(region, c, begin[c]);
    FenceCpu(cpu, virtual_cpu_id_offset_);
    for (size_t c = 0; c < NumClasses; ++c) {
      StoreHeader(region, c, SlabHeader{begin[c], begin[c], begin[c], begin[c]});
    }
  }

  // Takes up to len slots of capacity from one class on `cpu`, first handing surplus objects to
  // f(class, batch, count); the number of slots removed.
  template <typename ShrinkHandler>
  size_t ShrinkOtherCache(int cpu, size_t size_class, size_t len, ShrinkHandler f) {
    char* region = RegionOf(slabs(), shift(), cpu);
    const SlabHeader before = LoadHeader(region, size_class);
    if (before.IsLocked()) Crash(kCrashPlain, __FILE__, __LINE__, "!hdr.IsLocked()");
    const uint16_t begin = before.begin;
    SlabHeader h;
    do {
      LockHeader(region, size_class);
      FenceCpu(cpu, virtual_cpu_id_offset_);
      h = LoadHeader(region, size_class);
    } while (!h.IsLocked());
    uint16_t current = h.current;
    uint16_t spare = static_cast<uint16_t>(h.saved_end - current);
    if (spare < len) {
      const size_t pop = std::min<size_t>(len - spare, static_cast<size_t>(current - begin));
      if (pop > 0) {
        f(size_class, reinterpret_cast<void**>(region) + (current - pop), pop);
        current = static_cast<uint16_t>(current - pop);
        StoreCurrent(region, size_class, current);
        FenceCpu(cpu, virtual_cpu_id_offset_);
      }
    }
    spare = static_cast<uint16_t>(h.saved_end - current);
    const uint16_t shrink = static_cast<uint16_t>(std::min<size_t>(spare, len));
    const uint16_t end = static_cast<uint16_t>(h.saved_end - shrink);
    StoreHeader(region, size_class, SlabHeader{current, end, begin, end});
    return shrink;
  }

  // Moves every CPU to a new block. The caller holds every CPU's lock. Returns the old block and
  // its size in bytes; its headers stay locked, so a thread that still holds the old slab word
  // fails every push and pop to its slow path.
  template <typename Alloc, typename Capacity, typename Populated, typename DrainHandler>
  std::pair<void*, size_t> ResizeSlabs(Shift new_shift, Slabs* new_slabs, Alloc alloc,
                                       Capacity capacity, Populated populated,
                                       DrainHandler drain_handler) {
    const uintptr_t old = slabs_and_shift();
    Slabs* old_slabs = reinterpret_cast<Slabs*>(old & ~kShiftMask);
    const Shift old_shift = static_cast<Shift>(old & kShiftMask);
    const int n = core::base_internal::NumCPUs();
    for (int cpu = 0; cpu < n; ++cpu) {
      if (populated(cpu)) InitCpuImpl(new_slabs, new_shift, cpu, virtual_cpu_id_offset_, capacity);
    }
    if (begins_ == nullptr) {
      begins_ = static_cast<uint16_t*>(alloc(static_cast<size_t>(n) * NumClasses * 2,
                                             std::align_val_t{2}));
    }
    for (int cpu = 0; cpu < n; ++cpu) {
      if (!populated(cpu)) continue;
      char* region = RegionOf(old_slabs, old_shift, cpu);
      uint16_t* begins = begins_ + static_cast<size_t>(cpu) * NumClasses;
      for (size_t c = 0; c < NumClasses; ++c) {
        const SlabHeader h = LoadHeader(region, c);
        if (h.IsLocked()) Crash(kCrashPlain, __FILE__, __LINE__, "!header.IsLocked()");
        begins[c] = h.begin;
      }
      LockAllHeaders(region, cpu, virtual_cpu_id_offset_);
    }
    __atomic_store_n(&slabs_and_shift_, reinterpret_cast<uintptr_t>(new_slabs) | new_shift,
                     __ATOMIC_RELEASE);
    for (int cpu = 0; cpu < n; ++cpu) {
      if (!populated(cpu)) continue;
      char* region = RegionOf(old_slabs, old_shift, cpu);
      const uint16_t* begins = begins_ + static_cast<size_t>(cpu) * NumClasses;
      for (size_t c = 0; c < NumClasses; ++c) {
        const SlabHeader h = LoadHeader(region, c);
        drain_handler(cpu, c, reinterpret_cast<void**>(region) + begins[c],
                      static_cast<size_t>(h.current - begins[c]),
                      static_cast<size_t>(h.saved_end - begins[c]));
      }
    }
    for (int cpu = 0; cpu < n; ++cpu) {
      if (!populated(cpu)) continue;
      char* region = RegionOf(old_slabs, old_shift, cpu);
      for (size_t c = 0; c < NumClasses; ++c) StoreCurrent(region, c, 0);
    }
    FenceAllCpus();
    return {old_slabs, static_cast<size_t>(n) << old_shift};
  }

  // Capacity grow step on the caller's own CPU: adds up to k slots without passing `bound`;
  // the number added (0 when locked, at the bound, not initialised, or the thread moved).
  size_t Grow(int cpu, size_t size_class, size_t k, size_t bound) {
    return GrowWithin(cpu, size_class, k, [bound](Shift) { return bound; });
  }

  // The same with the bound of the slab that holds the header: bound_at(shift) is the class's
  // bound at that shift. The header and its bound come from one reading of the slab word, so a
  // slab resized meanwhile never gets a bound of the other size (its old headers are locked).
  template <typename BoundAt>
  size_t GrowWithin(int cpu, size_t size_class, size_t k, BoundAt bound_at) {
    const uintptr_t word = slabs_and_shift();
    const Shift shift = static_cast<Shift>(word & kShiftMask);
    intptr_t* p = reinterpret_cast<intptr_t*>(
                      RegionOf(reinterpret_cast<Slabs*>(word & ~kShiftMask), shift, cpu)) +
                  size_class;
    const size_t bound = bound_at(shift);
    while (true) {
      const uint64_t w = __atomic_load_n(reinterpret_cast<uint64_t*>(p), __ATOMIC_RELAXED);
      SlabHeader h = SlabHeader::FromWord(w);
      const uint16_t cap = static_cast<uint16_t>(h.end - h.begin);
      if (h.IsLocked() || cap == bound || !h.IsInitialized()) return 0;
      const uint16_t n = static_cast<uint16_t>(std::min<size_t>(bound - cap, k));
      h.end = static_cast<uint16_t>(h.end + n);
      h.saved_end = static_cast<uint16_t>(h.saved_end + n);
      const int r = PcmallocSlab_Internal_PerCpuCmpxchg64(cpu, p, static_cast<intptr_t>(w),
                                                          static_cast<intptr_t>(h.Word()),
                                                          virtual_cpu_id_offset_);
      if (r == cpu) return n;
      if (r >= 0) return 0;
    }
  }

  // Capacity shrink step on the caller's own CPU: removes one free slot; whether it did.
  bool Shrink(int cpu, size_t size_class) {
    intptr_t* p = HeaderAddress(cpu, size_class);
    while (true) {
      const uint64_t w = __atomic_load_n(reinterpret_cast<uint64_t*>(p), __ATOMIC_RELAXED);
      SlabHeader h = SlabHeader::FromWord(w);
      if (h.IsLocked() || h.end == h.current || !h.IsInitialized()) return false;
      h.end = static_cast<uint16_t>(h.end - 1);
      h.saved_end = static_cast<uint16_t>(h.saved_end - 1);
      const int r = PcmallocSlab_Internal_PerCpuCmpxchg64(cpu, p, static_cast<intptr_t>(w),
                                                          static_cast<intptr_t>(h.Word()),
                                                          virtual_cpu_id_offset_);
      if (r == cpu) return true;
      if (r >= 0) return false;
    }
  }

  // The class's header on `cpu`, read as it may change meanwhile.
  SlabHeader Header(int cpu, size_t size_class) const {
    return LoadHeader(RegionOf(slabs(), shift(), cpu), size_class);
  }
  // Objects and capacity of a class on `cpu`; 0 when locked.
  size_t Length(int cpu, size_t size_class) const {
    const SlabHeader h = Header(cpu, size_class);
    return h.IsLocked() ? 0 : static_cast<size_t>(h.current - h.begin);
  }
  size_t Capacity(int cpu, size_t size_class) const {
    const SlabHeader h = Header(cpu, size_class);
    return h.IsLocked() ? 0 : static_cast<size_t>(h.end - h.begin);
  }

 private:
  static char* RegionOf(Slabs* slabs, Shift shift, int cpu) {
    return reinterpret_cast<char*>(slabs) + (static_cast<size_t>(cpu) << shift);
  }
  intptr_t* HeaderAddress(int cpu, size_t size_class) const {
    return reinterpret_cast<intptr_t*>(RegionOf(slabs(), shift(), cpu)) + size_class;
  }
  static SlabHeader LoadHeader(const char* region, size_t c) {
    return SlabHeader::FromWord(
        __atomic_load_n(reinterpret_cast<const uint64_t*>(region) + c, __ATOMIC_RELAXED));
  }
  static void StoreHeader(char* region, size_t c, SlabHeader h) {
    __atomic_store_n(reinterpret_cast<uint64_t*>(region) + c, h.Word(), __ATOMIC_RELAXED);
  }
  static void StoreCurrent(char* region, size_t c, uint16_t current) {
    __atomic_store_n(reinterpret_cast<uint16_t*>(region + c * 8), current, __ATOMIC_RELAXED);
  }
  // Locks one header with a single 32-bit store over its upper half.
  static void LockHeader(char* region, size_t c) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(region + c * 8 + 4),
                     static_cast<uint32_t>(kLockedUpperHalf), __ATOMIC_RELAXED);
  }
  // Locks every header of a region, fences the CPU and checks that no capacity step replaced
  // one meanwhile; repeats until all read locked.
  static void LockAllHeaders(char* region, int cpu, size_t virtual_cpu_id_offset) {
    while (true) {
      for (size_t c = 0; c < NumClasses; ++c) LockHeader(region, c);
      FenceCpu(cpu, virtual_cpu_id_offset);
      bool all = true;
      for (size_t c = 0; c < NumClasses; ++c) {
        if (!LoadHeader(region, c).IsLocked()) {
          all = false;
          break;
        }
      }
      if (all) return;
    }
  }

  uintptr_t slabs_and_shift_ = 0;
  size_t virtual_cpu_id_offset_ = kCpuIdOffset;
  uint16_t* begins_ = nullptr;
};

}  // namespace percpu
}  // namespace subtle
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_PERCPU_SLAB_H_
