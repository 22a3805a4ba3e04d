// The variants behind the process-wide memcpy and memcmp, for tests and benchmarks.
//
// The routines come in three widths: 16-byte SSE vectors, which every processor the executable
// starts on has, 32-byte AVX2 vectors and 64-byte AVX-512 vectors. The exported `memcpy` and
// `memcmp` pick one once, before the program's static initialisers run (see memory_routines.cc);
// a call made earlier takes the SSE variant. Every variant copies overlapping ranges correctly.
// Copies between ranges that do not overlap use non-temporal stores from
// `g_non_temporal_copy_bytes` on, and the processor's string copy instruction for sizes in
// [`g_string_copy_min_bytes`, `g_string_copy_max_bytes`) below that.
//
// All of them are reentrant and async-signal-safe: no call, lock or allocation.
#ifndef BASE_INTERNAL_MEMORY_ROUTINES_H_
#define BASE_INTERNAL_MEMORY_ROUTINES_H_

#include <cstddef>

namespace base_internal {

// Set once, with the width; tests may change them.
extern size_t g_non_temporal_copy_bytes;
extern size_t g_string_copy_min_bytes;
extern size_t g_string_copy_max_bytes;

// The vector width of the exported routines in bytes: 16, 32 or 64.
size_t MemoryRoutinesVectorBytes();

void* CopySse(void* dst, const void* src, size_t n);
int CompareSse(const void* a, const void* b, size_t n);

// Only to be called when the processor and the operating system support AVX2, respectively
// AVX-512 (foundation and byte/word instructions).
void* CopyAvx2(void* dst, const void* src, size_t n);
int CompareAvx2(const void* a, const void* b, size_t n);
void* CopyAvx512(void* dst, const void* src, size_t n);
int CompareAvx512(const void* a, const void* b, size_t n);

// The same for n > 32 only: the exported routines handle smaller sizes themselves.
void* CopySseAbove32(void* dst, const void* src, size_t n);
int CompareSseAbove32(const void* a, const void* b, size_t n);
void* CopyAvx2Above32(void* dst, const void* src, size_t n);
int CompareAvx2Above32(const void* a, const void* b, size_t n);
void* CopyAvx512Above32(void* dst, const void* src, size_t n);
int CompareAvx512Above32(const void* a, const void* b, size_t n);

}  // namespace base_internal

#endif  // BASE_INTERNAL_MEMORY_ROUTINES_H_
