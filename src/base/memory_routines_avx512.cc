// The AVX-512 variants of the copy and compare routines. This file is compiled for AVX-512
// (foundation, byte and word, vector length) and without the compiler's knowledge of the C
// library's string functions, so that nothing in it is turned back into a call of memcpy; it runs
// only where those instructions were found usable.
#include "base/internal/memory_routines_body.h"

namespace base_internal {

void* CopyAvx512(void* dst, const void* src, size_t n) { return Copy<Avx512>(dst, src, n); }

int CompareAvx512(const void* a, const void* b, size_t n) { return Compare<Avx512>(a, b, n); }

void* CopyAvx512Above32(void* dst, const void* src, size_t n) {
  return CopyAbove32<Avx512>(dst, src, n);
}

int CompareAvx512Above32(const void* a, const void* b, size_t n) {
  return CompareAbove32<Avx512>(a, b, n);
}

}  // namespace base_internal
