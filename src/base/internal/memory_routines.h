// The variants behind the process-wide memcpy and memcmp, for tests and benchmarks.
//
// The routines come in two widths: 16-byte SSE vectors, which every processor the executable
// starts on has, and 32-byte AVX2 vectors. The exported `memcpy` and `memcmp` pick one once, before
// any static initialiser runs (see memory_routines.cc); a call made earlier takes the SSE variant.
// Both variants copy overlapping ranges correctly, and both switch to non-temporal stores for
// copies of at least `g_non_temporal_copy_bytes` between ranges that do not overlap.
//
// All of them are reentrant and async-signal-safe: no call, lock or allocation.
#ifndef BASE_INTERNAL_MEMORY_ROUTINES_H_
#define BASE_INTERNAL_MEMORY_ROUTINES_H_

#include <cstddef>

namespace base_internal {

// The size from which a copy bypasses the caches: three quarters of the largest cache the
// processor reports, set once before static initialisers run. Tests may lower it.
extern size_t g_non_temporal_copy_bytes;

// Whether the exported routines use the AVX2 variants.
bool MemoryRoutinesUseAvx2();

void* CopySse(void* dst, const void* src, size_t n);
int CompareSse(const void* a, const void* b, size_t n);

// Only to be called when the processor and the operating system support AVX2.
void* CopyAvx2(void* dst, const void* src, size_t n);
int CompareAvx2(const void* a, const void* b, size_t n);

// The same for n > 32 only: the exported routines handle smaller sizes themselves.
void* CopySseAbove32(void* dst, const void* src, size_t n);
int CompareSseAbove32(const void* a, const void* b, size_t n);
void* CopyAvx2Above32(void* dst, const void* src, size_t n);
int CompareAvx2Above32(const void* a, const void* b, size_t n);

}  // namespace base_internal

#endif  // BASE_INTERNAL_MEMORY_ROUTINES_H_
