// The runtime's memory copy and compare routines.
//
// `base::MemoryCopy` (also the C symbol `memcpy_prefetch`) and `base::MemoryCompare` are also,
// with the build option VORNEL_EXPORT_MEMORY_ROUTINES (on by default; never in the sanitizer
// builds), the executable's exported `memcpy` and `memcmp`, used by every caller in the process,
// the shared libraries loaded later included. They run on 64-byte AVX-512 vectors where those run
// at full clock, else on 32-byte AVX2 vectors where the processor and the operating system support
// them, else on 16-byte SSE vectors: the dynamic loader binds each name to one variant when it
// relocates the executable, before any of the program's code runs. They take no lock, make no
// call, allocate nothing and keep no state besides their thresholds and the prefetch switch: they
// are reentrant and async-signal-safe.
//
// `MemoryCompare` returns exactly -1, 0 or 1. `MemoryCopy` stays correct when the ranges overlap
// (as if by `memmove`), because code we do not control in the same process may rely on it once it
// is the process's `memcpy`.
#ifndef BASE_MEMORY_ROUTINES_H_
#define BASE_MEMORY_ROUTINES_H_

#include <cstddef>

namespace base {

// Copies n bytes from src to dst and returns dst; overlapping ranges are copied correctly.
void* MemoryCopy(void* dst, const void* src, size_t n);

// The order of the first n bytes at a and at b, compared as unsigned bytes: -1, 0 or 1.
int MemoryCompare(const void* a, const void* b, size_t n);

}  // namespace base

namespace prefetch {

// Whether large copies issue software prefetches ahead of the block being copied. Set once by a
// static initialiser (off when the allocator's experiment DISABLE_MEMCPY_SOFTWARE_PREFETCH is on)
// and only read afterwards; false until that initialiser has run.
extern bool g_enable_prefetches;

}  // namespace prefetch

#endif  // BASE_MEMORY_ROUTINES_H_
