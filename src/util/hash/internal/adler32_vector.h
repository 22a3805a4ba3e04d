// Vector helpers shared by the SSE2 and SSSE3 Adler-32 routines (SSE2 only, which every x86-64
// processor has). Header-only; no state.
#ifndef UTIL_HASH_INTERNAL_ADLER32_VECTOR_H_
#define UTIL_HASH_INTERNAL_ADLER32_VECTOR_H_

#include <emmintrin.h>

#include <cstdint>

namespace adler32_internal {

// The sum of the four 32-bit lanes of `v`.
inline uint32_t HorizontalSum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

}  // namespace adler32_internal

#endif  // UTIL_HASH_INTERNAL_ADLER32_VECTOR_H_
