// The per-CPU handle allocator: static handles from one mapping sized for kMaxStaticHandles
// objects, dynamic handles from chunks of 512 linked into a free list through their CPU-0 slots.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "dunmerrick/api/base/percpu.h"
#include "core/base/internal/call_once.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/scheduling_mode.h"
#include "core/base/internal/spinlock.h"

namespace base {
namespace subtle {
namespace percpu {
namespace {

constexpr uintptr_t kSlotBytes = sizeof(int64_t);

core::once_flag percpu_allocator_init_once;
// These are set once in InitPerCpuObjects, which the allocation functions call first, so they are
// read without a lock afterwards.
int num_cpus = 0;
int64_t* backing_ = nullptr;
uintptr_t backing_bytes = 0;
int32_t max_objects_ = 0;
std::atomic<int64_t> next_static_index{0};

core::base_internal::SpinLock alloc_handle_lock_(core::base_internal::kKernelOnly);
Handle handle_freelist_ = 0;  // guarded by alloc_handle_lock_

// With 4096-byte pages, 4097 becomes 8192 and 8192 stays as it is.
uintptr_t RoundUpToPage(uintptr_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(getpagesize());
  return (bytes + page - 1) / page * page;
}

// A fresh zeroed mapping of `bytes`.
void* MapZeroed(uintptr_t bytes) {
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  RAW_CHECK(mem != MAP_FAILED, "percpu-allocator: mmap for object backing failed");
  return mem;
}

// The link to the next free handle sits in the free handle's own CPU-0 slot, with 0 ending the
// list. Writing to a slot after freeing its handle would corrupt the list.
Handle& NextFree(Handle h) { return *reinterpret_cast<Handle*>(h); }

}  // namespace

void InitPerCpuObjects() {
  core::base_internal::LowLevelCallOnce(&percpu_allocator_init_once, [] {
    num_cpus = percpu_internal::NumCpuSlots();
    next_static_index.store(0, std::memory_order_relaxed);
    // Each block of 512 handles takes one page per CPU. With 4 CPUs, 4 * 16384 / 512 gives 128
    // pages, or 524288 bytes.
    backing_bytes = RoundUpToPage(static_cast<uintptr_t>(num_cpus) * kMaxStaticHandles /
                                  kHandlesPerChunk * kPerCpuStride);
    backing_ = static_cast<int64_t*>(MapZeroed(backing_bytes));
    max_objects_ = kMaxStaticHandles;
    RAW_CHECK(*backing_ == 0, "percpu-allocator: object backing not allocated");
  });
}

// The static handle of index idx.
Handle StaticHandleAt(int64_t idx) {
  const uintptr_t block = static_cast<uintptr_t>(idx) / kHandlesPerChunk;
  const uintptr_t within = static_cast<uintptr_t>(idx) % kHandlesPerChunk;
  return reinterpret_cast<uintptr_t>(backing_) + within * kSlotBytes +
         block * static_cast<uintptr_t>(num_cpus) * kPerCpuStride;
}

Handle StaticAllocHandle() {
  InitPerCpuObjects();
  // Relaxed order suffices: the counter only hands out distinct numbers, and the once call has
  // already made the mapping visible.
  const int64_t idx = next_static_index.fetch_add(1, std::memory_order_relaxed);
  RAW_CHECK(idx < max_objects_, "percpu-allocator: invalid idx");
  return StaticHandleAt(idx);
}

Handle StaticAllocHandles(int count) {
  RAW_CHECK(count >= 1 && count <= kHandlesPerChunk, "percpu-allocator: invalid run length");
  InitPerCpuObjects();
  int64_t next = next_static_index.load(std::memory_order_relaxed);
  int64_t first;
  do {
    // A run never crosses a chunk: past its end lies the next CPU's page of the same chunk. The
    // slots a skipped chunk end leaves stay unused.
    first = next;
    const int64_t room = kHandlesPerChunk - first % kHandlesPerChunk;
    // With next at 510 and a count of 4, room is 2, so the run starts at 512 and the counter moves
    // to 516. If another thread got in first, the failed exchange reloads next and the start is
    // worked out again.
    if (room < count) first += room;
  } while (!next_static_index.compare_exchange_weak(next, first + count,
                                                    std::memory_order_relaxed));
  RAW_CHECK(first + count <= max_objects_, "percpu-allocator: invalid idx");
  return StaticHandleAt(first);
}

Handle AllocHandle() {
  InitPerCpuObjects();
  alloc_handle_lock_.Lock();
  Handle h = handle_freelist_;
  if (h != 0) {
    handle_freelist_ = NextFree(h);
  } else {
    const uintptr_t chunk = reinterpret_cast<uintptr_t>(
        MapZeroed(RoundUpToPage(static_cast<uintptr_t>(num_cpus) * kPerCpuStride)));
    h = chunk;
    // Entry 0 goes to the caller. Linking the rest from 511 down to 1 leaves 1 at the head, so the
    // following calls hand them out in rising address order.
    for (int i = kHandlesPerChunk - 1; i >= 1; --i) {
      const Handle free = chunk + static_cast<uintptr_t>(i) * kSlotBytes;
      NextFree(free) = handle_freelist_;
      handle_freelist_ = free;
    }
  }
  alloc_handle_lock_.Unlock();
  // A reused handle still holds old values, and its CPU-0 slot holds the list link, so all slots
  // are cleared. This needs no lock because the handle has already left the list.
  for (int cpu = 0; cpu < num_cpus; ++cpu) {
    __atomic_store_n(Slot(h, cpu), 0, __ATOMIC_RELAXED);
  }
  return h;
}

void FreeHandle(Handle h) {
  if (h == 0) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(backing_);
  // Static handles are recognized by their address within the backing; linking one in would let
  // AllocHandle give it to a second owner.
  if (start != 0 && h >= start && h < start + backing_bytes) return;
  alloc_handle_lock_.Lock();
  // Overwrites the CPU-0 slot, so no thread may still use the handle. Freeing it twice in a row
  // would link it to itself.
  NextFree(h) = handle_freelist_;
  handle_freelist_ = h;
  alloc_handle_lock_.Unlock();
}

namespace percpu_internal {
int64_t NextStaticIndexForTesting() { return next_static_index.load(std::memory_order_relaxed); }
}  // namespace percpu_internal

}  // namespace percpu
}  // namespace subtle
}  // namespace base
