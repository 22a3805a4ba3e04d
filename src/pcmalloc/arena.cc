/*
 * Serves requests by moving a cursor through the current block, and changes blocks when the rest
 * is too small. TryAlloc does the work; Alloc turns its null into a crash, and Reserve fills the
 * spare that TryAlloc prefers to a new system block. Bytes leaving bytes_unallocated are added to
 * bytes_allocated, or to bytes_unavailable when a block's tail is given up.
 */
#include "pcmalloc/arena.h"

#include "pcmalloc/pages.h"
#include "pcmalloc/system_alloc.h"

namespace pcmalloc {
namespace pcmalloc_internal {

void* Arena::Alloc(size_t bytes, std::align_val_t alignment) {
  void* result = TryAlloc(bytes, alignment);
  if (result == nullptr) {
    Crash(kCrashPlain, __FILE__, __LINE__,
          "FATAL ERROR: Out of memory trying to allocate internal pcmalloc data (bytes, "
          "object-size); is something preventing mmap from succeeding (sandbox, VSS "
          "limitations)?",
          kAllocIncrement, bytes);
  }
  return result;
}

void* Arena::TryAlloc(size_t bytes, std::align_val_t alignment) {
  const size_t align = static_cast<size_t>(alignment);
  PCMALLOC_CHECK(align > 0 && (align & (align - 1)) == 0 && align <= kPageSize);
  // The gap stays counted as allocated even when a new block is taken below.
  if (const size_t misalignment = cursor & (align - 1); misalignment != 0) {
    // For example, a cursor ending in 0x14 with align 16 has misalignment 4, so the gap is 12 and
    // the cursor moves to 0x20.
    const size_t gap = align - misalignment;
    cursor += gap;
    bytes_unallocated -= gap;
    bytes_allocated += gap;
  }
  if (bytes_unallocated < bytes) {
    const size_t want = bytes > kAllocIncrement ? bytes : kAllocIncrement;
    std::pair<void*, size_t> block;
    // A spare too small for this request is kept for a later one.
    if (spare != 0 && spare_bytes >= bytes) {
      block = {reinterpret_cast<void*>(spare), spare_bytes};
      spare = 0;
      spare_bytes = 0;
    } else {
      block = SystemAlloc(want, kPageSize, MemoryTag::kNormal);
    }
    if (block.first == nullptr) return nullptr;
    // A gap never exceeds what is left of a block because block ends are page aligned.
    PCMALLOC_CHECK(((reinterpret_cast<uintptr_t>(block.first) + block.second) & (kPageSize - 1)) ==
                   0);
    bytes_unavailable += bytes_unallocated;
    ++blocks;
    // Blocks are requested at kPageSize alignment and align is at most that, so the cursor needs
    // no second adjustment.
    cursor = reinterpret_cast<uintptr_t>(block.first);
    bytes_unallocated = block.second;
  }
  void* result = reinterpret_cast<void*>(cursor);
  cursor += bytes;
  bytes_unallocated -= bytes;
  bytes_allocated += bytes;
  return result;
}

bool Arena::Reserve() {
  if (spare != 0 || bytes_unallocated >= kAllocIncrement) return true;
  const std::pair<void*, size_t> block =
      SystemAlloc(kAllocIncrement, kPageSize, MemoryTag::kNormal);
  if (block.first == nullptr) return false;
  spare = reinterpret_cast<uintptr_t>(block.first);
  spare_bytes = block.second;
  return true;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
