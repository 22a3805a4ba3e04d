// MemoryRegionMap: the process-wide registry of the memory regions the process maps with mmap,
// mremap and sbrk, each with the call stack that created it. The heap leak checker uses it to
// find thread stacks and to tell heap and library memory from global data; the allocator's mmap
// profiler may use it too.
//
// It learns of every change through the core library's mapping hooks. Those run inside the mapping
// calls of any code, the map's own arena included, so a hook never updates the region set: it
// appends one record to a fixed batch of 20 under the map's recursive lock, and the batch is applied
// in order by readers, or by the hook once 10 records have piled up (unless the batch is being
// applied already). Hooks never allocate; the set's nodes come from a private low-level arena.
//
// Regions in the set never overlap (an insertion first removes what it overlaps) and are ordered
// by their end address. They are read only between Lock() and Unlock(). The lock is recursive per
// thread, at most 5 deep; with the heap leak checker, its lock is taken first, this one second.
// Both locks are held across fork, innermost of the fork locks (core/base/internal/fork_locks.h).
#ifndef BASE_MEMORY_REGION_MAP_H_
#define BASE_MEMORY_REGION_MAP_H_

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>

#include "core/base/internal/low_level_alloc.h"
#include "core/base/internal/spinlock.h"

class MemoryRegionMap {
 public:
  static constexpr int kMaxStackDepth = 32;

  struct Region {
    uintptr_t start_addr;
    uintptr_t end_addr;  // exclusive
    int frame_count;
    const void* frames[kMaxStackDepth];  // innermost first
    bool holds_stack;
    int protection;  // of the mmap call; 0 for sbrk, mremap and removal records
    int map_flags;
    int pending_op;  // while in the batch: kInsert or kRemove

    // The code that made the region: the first frame, or 0 without one.
    uintptr_t caller() const {
      return frame_count >= 1 ? reinterpret_cast<uintptr_t>(frames[0]) : 0;
    }
  };
  enum : int { kInsert = 0, kRemove = 1 };

  // Set nodes come from the map's arena.
  template <class T>
  class ArenaAllocator {
   public:
    using value_type = T;
    ArenaAllocator() = default;
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>&) {}  // NOLINT: conversions between node types
    T* allocate(size_t n) {
      return static_cast<T*>(
          core::base_internal::LowLevelAlloc::AllocWithArena(n * sizeof(T), arena_));
    }
    void deallocate(T* p, size_t) { core::base_internal::LowLevelAlloc::Free(p); }
    template <class U>
    bool operator==(const ArenaAllocator<U>&) const {
      return true;
    }
  };
  struct RegionCmp {
    bool operator()(const Region& a, const Region& b) const { return a.end_addr < b.end_addr; }
  };
  using RegionSet = std::set<Region, RegionCmp, ArenaAllocator<Region>>;
  using RegionIterator = RegionSet::const_iterator;

  // Registers a client wanting call stacks of `max_stack_depth` frames (0 to 32). The first
  // client installs the hooks (when `use_hooks`) and creates the arena.
  static void Init(int max_stack_depth, bool use_hooks);
  static void Init(int max_stack_depth) { Init(max_stack_depth, true); }
  // Unregisters a client; the last one removes the hooks and discards the set and the arena.
  static void Shutdown(bool use_hooks);
  static void Shutdown() { Shutdown(true); }

  static void Lock();
  static void Unlock();
  static bool LockIsHeld();

  // The regions, after applying pending records. The lock must be held and a set must exist.
  static RegionIterator BeginRegionLocked();
  static RegionIterator EndRegionLocked();
  // The number of regions after applying pending records; 0 without a set.
  static int NumRegionsLocked();
  // The first region ending above `addr`, the only one that can contain it.
  static RegionIterator FindRegionIteratorLocked(uintptr_t addr);
  // The region containing `stack_top`, marked as holding a stack and copied to *result.
  static bool FindAndMarkStackRegion(uintptr_t stack_top, Region* result);

  // Records made by the hooks and not yet applied (for tests).
  static int PendingRecordsForTesting();

 private:
  static void MmapHook(const void* result, const void* start, size_t size, int protection,
                       int flags, int fd, off_t offset);
  static void MunmapHook(const void* start, size_t size, int result);
  static void MremapHook(const void* result, const void* old_addr, size_t old_size,
                         size_t new_size, int flags, const void* new_addr);
  static void SbrkHook(const void* result, ptrdiff_t increment);

  // Fork handlers (rank kMemoryRegionMap in core/base/internal/fork_locks.h): the forking thread
  // takes the map's lock and then the owner lock, so that no other thread is inside either; both
  // processes release them in the opposite order.
  static void LockBeforeFork();
  static void UnlockAfterFork();

  static void BatchRegion(uintptr_t start, size_t size, int protection, int flags, int op);
  static void ApplyAllBatchedOps();
  static void RemoveRangeLocked(uintptr_t start, uintptr_t end);
  static void InsertRegionLocked(const Region& region);
  static void PopulateCallStack(Region* region);

  static core::base_internal::LowLevelAlloc::Arena* arena_;
  static RegionSet* regions_;
  static int client_count_;
  static int max_stack_depth_;
  static core::base_internal::SpinLock lock_;
  static core::base_internal::SpinLock owner_lock_;
  static int recursion_count_;
  static pthread_t lock_owner_tid_;
};

// The marker frame, plus one, that ends the call stack of memory the allocator mapped itself.
extern "C" void VornelMallocManagedMemory();

#endif  // BASE_MEMORY_REGION_MAP_H_
