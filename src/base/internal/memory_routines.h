// The variants behind the process-wide memcpy and memcmp, for tests and benchmarks.
//
// The routines come in three widths: 16-byte SSE vectors, which every processor the executable
// starts on has, 32-byte AVX2 vectors and 64-byte AVX-512 vectors. The dynamic loader binds the
// routines' names to one of them when it relocates the executable, before any code of the program
// runs (see memory_routines.cc). Every variant copies overlapping ranges correctly.
// Copies between ranges that do not overlap use non-temporal stores from
// `g_non_temporal_copy_bytes` on, and the processor's string copy instruction for sizes in
// [`g_string_copy_min_bytes`, `g_string_copy_max_bytes`) below that.
//
// All of them are reentrant and async-signal-safe: no call, lock or allocation.
#ifndef BASE_INTERNAL_MEMORY_ROUTINES_H_
#define BASE_INTERNAL_MEMORY_ROUTINES_H_

#include <cstddef>

// Hidden: the entry points' size ladders jump to these by name, which needs addresses fixed at
// link time.
#pragma GCC visibility push(hidden)

namespace base_internal {

// Set once by a static initialiser that runs ahead of the others (until then the defaults, correct
// everywhere, hold); tests may change them.
extern size_t g_non_temporal_copy_bytes;
// The width of the vectors of the process's entry points (`base::MemoryCopy`, `memcpy` and the
// others): 16 until the pre-initialisation array has run, then the chosen width. Tests may lower
// it to any width the processor supports.
extern size_t g_vector_bytes;
extern size_t g_string_copy_min_bytes;
extern size_t g_string_copy_max_bytes;

// The vector width of the exported routines in bytes: 16, 32 or 64.
size_t MemoryRoutinesVectorBytes();

void* CopySse(void* dst, const void* src, size_t n);
int CompareSse(const void* a, const void* b, size_t n);

// Only to be called when the processor and the operating system support AVX2, respectively
// AVX-512 (foundation, byte/word and vector-length instructions) with BMI2.
void* CopyAvx2(void* dst, const void* src, size_t n);
int CompareAvx2(const void* a, const void* b, size_t n);
void* CopyAvx512(void* dst, const void* src, size_t n);
int CompareAvx512(const void* a, const void* b, size_t n);

// The copies of up to 15 and of 16 to 32 bytes in SSE instructions, which any processor runs: the
// entry points take them before testing the width.
void* CopyBelow16Sse(void* dst, const void* src, size_t n);
void* Copy16To32Sse(void* dst, const void* src, size_t n);

// The entry points' path below 64-byte vectors: the AVX2 variant where `g_vector_bytes` is 32,
// else the SSE variant.
void* CopyNarrow(void* dst, const void* src, size_t n);
int CompareNarrow(const void* a, const void* b, size_t n);
}  // namespace base_internal

#pragma GCC visibility pop

#endif  // BASE_INTERNAL_MEMORY_ROUTINES_H_
