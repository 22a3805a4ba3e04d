// The allocator's entry points beyond the C library's and the standard operators: the size query,
// sized frees, the size-returning allocations that report the usable size, and the allocations
// that take an access hint (cold objects live apart from hot ones).
//
// Every entry is thread-safe. Blocks from any entry may be freed by any free or delete form; a
// sized free must be given the size (and alignment) of the allocation. An alignment that is not a
// power of two (memalign, the aligned operators) is served as the next power of two; memalign
// fails with EINVAL for one above the largest power of two. A failed operator new, of any form
// here or standard, runs the program's new handler and tries again while one is installed, then
// throws std::bad_alloc (the nothrow forms answer null).
#ifndef PCMALLOC_MALLOC_ENTRY_POINTS_H_
#define PCMALLOC_MALLOC_ENTRY_POINTS_H_

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "core/base/internal/size_returning_new.h"

// How often an object will be touched: 128..255 hot, 0..127 cold.
enum class hot_cold_t : uint8_t {};

extern "C" {

// The usable size that an allocation of `size` bytes would get; `flags` 0 is malloc's alignment
// for large sizes and operator new's class otherwise, else the alignment 2^(flags & 63).
size_t nallocx(size_t size, int flags);
void sdallocx(void* ptr, size_t size, int flags) noexcept;
void free_sized(void* ptr, size_t size) noexcept;
void free_aligned_sized(void* ptr, size_t alignment, size_t size) noexcept;

pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_aligned(size_t size,
                                                                  std::align_val_t alignment);
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_hot_cold(size_t size, hot_cold_t hint);
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_aligned_hot_cold(
    size_t size, std::align_val_t alignment, hot_cold_t hint);
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_nothrow(size_t size) noexcept;
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_aligned_nothrow(
    size_t size, std::align_val_t alignment) noexcept;
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_hot_cold_nothrow(
    size_t size, hot_cold_t hint) noexcept;
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_aligned_hot_cold_nothrow(
    size_t size, std::align_val_t alignment, hot_cold_t hint) noexcept;

// The allocator's own names of the standard entries (the same bodies).
void* PCMallocInternalMalloc(size_t size) noexcept;
void PCMallocInternalFree(void* ptr) noexcept;
void* PCMallocInternalCalloc(size_t n, size_t size) noexcept;
void* PCMallocInternalRealloc(void* ptr, size_t size) noexcept;
void* PCMallocInternalReallocArray(void* ptr, size_t n, size_t size) noexcept;
void* PCMallocInternalMemalign(size_t alignment, size_t size) noexcept;
void* PCMallocInternalValloc(size_t size) noexcept;
void* PCMallocInternalPvalloc(size_t size) noexcept;
int PCMallocInternalPosixMemalign(void** out, size_t alignment, size_t size) noexcept;
void* PCMallocInternalAlignedAlloc(size_t alignment, size_t size) noexcept;
size_t PCMallocInternalMallocSize(void* ptr) noexcept;
int PCMallocInternalMallocTrim(size_t pad) noexcept;
int PCMallocInternalMallOpt(int parameter, int value) noexcept;
struct mallinfo PCMallocInternalMallInfo() noexcept;
// mallinfo's fields at full width.
struct mallinfo2 PCMallocInternalMallInfo2() noexcept;
// Writes the statistics report to standard error.
void PCMallocInternalMallocStats() noexcept;
void PCMallocInternalSdallocx(void* ptr, size_t size, int flags) noexcept;
void PCMallocInternalFreeSized(void* ptr, size_t size) noexcept;
void PCMallocInternalFreeAlignedSized(void* ptr, size_t alignment, size_t size) noexcept;

// Recomputes the calling thread's fast-path gate; the hook registry calls it after each change.
void MallocHook_HooksChanged();
void MallocExtension_Internal_MarkThreadBusy();
void MallocExtension_Internal_MarkThreadIdle();
// Whether the per-CPU caches serve allocations.
bool MallocExtension_Internal_GetPerCpuCachesActive();

}  // extern "C"

namespace pcmalloc {
namespace pcmalloc_internal {
// Switches per-CPU caching on, once, when the parameters allow it and the process can use
// restartable sequences; the calling thread gives up its per-thread cache. Otherwise a no-op.
void ActivatePerCpuCaches();
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

// The allocator's own names of the operators (the same bodies).
void* PCMallocInternalNew(size_t size);
void* PCMallocInternalNewNothrow(size_t size, const std::nothrow_t&) noexcept;
void* PCMallocInternalNewAligned(size_t size, std::align_val_t alignment);
void* PCMallocInternalNewAlignedNothrow(size_t size, std::align_val_t alignment,
                                        const std::nothrow_t&) noexcept;
void PCMallocInternalDeleteSized(void* ptr, size_t size) noexcept;
void PCMallocInternalDeleteArraySized(void* ptr, size_t size) noexcept;
void PCMallocInternalDeleteSizedAligned(void* ptr, size_t size,
                                        std::align_val_t alignment) noexcept;

void* operator new(size_t size, hot_cold_t hint);
void* operator new[](size_t size, hot_cold_t hint);
void* operator new(size_t size, const std::nothrow_t&, hot_cold_t hint) noexcept;
void* operator new[](size_t size, const std::nothrow_t&, hot_cold_t hint) noexcept;
void* operator new(size_t size, std::align_val_t alignment, hot_cold_t hint);
void* operator new[](size_t size, std::align_val_t alignment, hot_cold_t hint);
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&,
                   hot_cold_t hint) noexcept;
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&,
                     hot_cold_t hint) noexcept;

#endif  // PCMALLOC_MALLOC_ENTRY_POINTS_H_
