// The allocator's own metadata comes from here: Arena is a bump allocator over 128 KiB blocks of
// system memory that never gives anything back; PageHeapAllocator keeps a free list of records of
// one type over an arena. Both are constant-initialised and locked by their callers with
// pageheap_lock.
#ifndef PCMALLOC_ARENA_H_
#define PCMALLOC_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <new>

#include "pcmalloc/internal/logging.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class Arena {
 public:
  // Blocks are at least this large and aligned to the allocator page.
  static constexpr size_t kAllocIncrement = 128 << 10;

  constexpr Arena() = default;

  // `bytes` aligned to `alignment` (a power of two, at most the allocator page); never null.
  void* Alloc(size_t bytes, std::align_val_t alignment = std::align_val_t{8});
  // As Alloc, but null when the system refuses the block it needs, for memory that can go without.
  void* TryAlloc(size_t bytes, std::align_val_t alignment = std::align_val_t{8});

  // Makes sure that the next allocations, up to kAllocIncrement bytes in all, need nothing from
  // the system: when the current block has less left, the next block is taken now and kept as a
  // spare. False when the system refuses it; a page heap that hands out memory it has only while
  // this holds never meets an arena it cannot fill with the records of that memory.
  bool Reserve();

  // Read and adjusted (bytes_allocated, bytes_nonresident) by other parts under the lock.
  uintptr_t cursor = 0;
  size_t bytes_unallocated = 0;
  size_t bytes_allocated = 0;
  size_t bytes_unavailable = 0;
  size_t bytes_nonresident = 0;
  size_t blocks = 0;
  // The block Reserve took, not yet in use (0 without one), and its size.
  uintptr_t spare = 0;
  size_t spare_bytes = 0;
};

template <typename T>
class PageHeapAllocator {
 public:
  constexpr PageHeapAllocator() = default;

  // Takes one record from the arena at once and keeps it on the free list.
  void Init(Arena* arena) {
    arena_ = arena;
    Delete(New());
  }

  // Raw storage for one record.
  T* New() {
    ++stats_.in_use;
    if (free_list_ != nullptr) {
      void* result = free_list_;
      free_list_ = *reinterpret_cast<void**>(result);
      return static_cast<T*>(result);
    }
    ++stats_.total;
    static_assert(sizeof(T) >= sizeof(void*), "a free record holds the link");
    constexpr size_t kAlign = alignof(T) > 8 ? alignof(T) : 8;
    return static_cast<T*>(arena_->Alloc(sizeof(T), std::align_val_t{kAlign}));
  }

  void Delete(T* p) {
    *reinterpret_cast<void**>(p) = free_list_;
    free_list_ = p;
    --stats_.in_use;
  }

  struct Stats {
    size_t in_use;  // records handed out now
    size_t total;   // records ever taken from the arena
  };
  Stats stats() const { return stats_; }

 private:
  Arena* arena_ = nullptr;
  void* free_list_ = nullptr;
  Stats stats_ = {0, 0};
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_ARENA_H_
