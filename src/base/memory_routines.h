// The process-wide memory compare and copy routines.
//
// The executable defines and exports its own `memcmp` and `memcpy` (the latter also as
// `memcpy_prefetch`), so that every caller in the process, the shared libraries loaded later
// included, uses them. They run on 32-byte AVX2 vectors where the processor and the operating
// system support them and on 16-byte SSE vectors otherwise, chosen once before any static
// initialiser runs. They take no lock, make no call, allocate nothing and keep no state besides
// that choice and the prefetch switch: they are reentrant and async-signal-safe.
//
// `memcmp` returns exactly -1, 0 or 1. `memcpy` stays correct when the ranges overlap (as if by
// `memmove`), because code we do not control in the same process may rely on it.
#ifndef BASE_MEMORY_ROUTINES_H_
#define BASE_MEMORY_ROUTINES_H_

namespace prefetch {

// Whether large copies issue software prefetches ahead of the block being copied. Set once by a
// static initialiser (off when the allocator's experiment DISABLE_MEMCPY_SOFTWARE_PREFETCH is on)
// and only read afterwards; false until that initialiser has run.
extern bool g_enable_prefetches;

}  // namespace prefetch

#endif  // BASE_MEMORY_ROUTINES_H_
