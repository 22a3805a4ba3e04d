// The AVX2 variants of the copy and compare routines. This file is compiled for AVX2 and without
// the compiler's knowledge of the C library's string functions, so that nothing in it is turned
// back into a call of memcpy; it runs only where AVX2 was found usable.
#include "base/internal/memory_routines_body.h"

namespace base_internal {

void* CopyAvx2(void* dst, const void* src, size_t n) { return Copy<Avx2>(dst, src, n); }

int CompareAvx2(const void* a, const void* b, size_t n) { return Compare<Avx2>(a, b, n); }

void* CopyAvx2Above32(void* dst, const void* src, size_t n) {
  return CopyAbove32<Avx2>(dst, src, n);
}

int CompareAvx2Above32(const void* a, const void* b, size_t n) {
  return CompareAbove32<Avx2>(a, b, n);
}

}  // namespace base_internal
