// LowLevelAlloc: a small first-fit allocator for code that must not, or cannot, use the process's
// main allocator (thread identities, the mutex's event table, the symbolizer, the leak checker and
// the profilers).
//
// Memory comes in pages from `mmap`, 16 pages at a time, and is held in arenas; pages stay with
// their arena until DeleteArena and are never returned to the system before. Each arena has its
// own spin lock (a leaf lock, released around `mmap`) and its own free list, a skip list ordered by
// address in which neighbouring free blocks are always merged. Every block starts with a 32-byte
// header, so callers get 32-byte aligned memory.
//
// An arena made with kCallHooks reports its allocations and frees to the allocation hooks; one
// made with kSignalSafe blocks all signals while its lock is held and takes and returns its pages
// through the unhooked system calls, so that it may be used from signal handlers. Nothing here
// uses the main allocator. Inconsistencies end the process through the fatal raw log.
#ifndef CORE_BASE_INTERNAL_LOW_LEVEL_ALLOC_H_
#define CORE_BASE_INTERNAL_LOW_LEVEL_ALLOC_H_

#include <cstddef>
#include <cstdint>

namespace core {
namespace base_internal {

class LowLevelAlloc {
 public:
  struct Arena;

  // Arena flags, combined with |.
  enum {
    // Report every Alloc and Free of the arena to the new and delete hooks.
    kCallHooks = 0x0001,
    // Block all signals while the arena's lock is held and map pages with the unhooked calls.
    kSignalSafe = 0x0002,
  };

  // Allocates from the default arena and reports the allocation to the new hooks. A request of 0
  // returns null (and is still reported, with size 0).
  static void* Alloc(size_t request);
  // Allocates from `arena` (which must not be null); reports to the new hooks when the arena has
  // kCallHooks.
  static void* AllocWithArena(size_t request, Arena* arena);
  // Frees a block of any arena; null is ignored. The delete hooks are told first when the
  // block's arena has kCallHooks.
  static void Free(void* block);

  // A new arena with the given flags.
  static Arena* NewArena(uint32_t flags);
  // Returns the arena's pages and frees its record; false, with nothing changed, while it still
  // has allocated blocks. The default and unhooked arenas may not be deleted.
  static bool DeleteArena(Arena* arena);

  // The arena behind Alloc (with kCallHooks), and one without flags.
  static Arena* DefaultArena();
  static Arena* UnhookedArena();
};

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_LOW_LEVEL_ALLOC_H_
