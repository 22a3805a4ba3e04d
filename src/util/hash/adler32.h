// Adler-32 checksums (RFC 1950: low 16 bits the byte sum, high 16 bits the running sum of those
// sums, both modulo 65521; the value of no bytes is 1) and the process-wide fastest routine.
//
// `FastAdler32Func` starts as `ZlibAdler` and is switched once by the module initialiser
// "adler32", before other threads run, to the widest vector routine the processor offers. All
// routines are pure functions: thread-safe, no allocation, no locks. A null `bytes` gives 1.
#ifndef UTIL_HASH_ADLER32_H_
#define UTIL_HASH_ADLER32_H_

#include <cstddef>
#include <cstdint>

using Adler32Function = uint32_t (*)(uint32_t adler, const char* bytes, size_t length);

// The routine to use; read it after start-up.
extern Adler32Function FastAdler32Func;

// Through zlib, in pieces of at most 2^31 bytes.
uint32_t ZlibAdler(uint32_t adler, const char* bytes, size_t length);
// The vector routines; each gives the same result as ZlibAdler.
uint32_t adler32_sse2(uint32_t adler, const char* bytes, size_t length);
uint32_t Adler32Ssse3(uint32_t adler, const char* bytes, size_t length);
// Only where the processor and the system run AVX2.
uint32_t Adler32Avx2(uint32_t adler, const char* bytes, size_t length);

// Whether the initialiser may choose the SSSE3 routine (or, where the processor runs AVX2, the
// AVX2 one); a program may replace it. Says yes.
bool UseAdler32Ssse3();

namespace adler32_internal {

inline constexpr uint32_t kBase = 65521;
// The most bytes whose sums fit 32 bits between reductions: 43 blocks of 128.
inline constexpr size_t kBlockRunBytes = 5504;

// The scalar steps shared by the routines: adds `length` bytes to the sums, no reduction.
inline void AddBytes(uint32_t* s1, uint32_t* s2, const uint8_t* p, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    *s1 += p[i];
    *s2 += *s1;
  }
}

// The one-byte case of RFC 1950, with conditional subtractions.
inline uint32_t AddOneByte(uint32_t adler, uint8_t byte) {
  uint32_t s1 = (adler & 0xFFFF) + byte;
  if (s1 >= kBase) s1 -= kBase;
  uint32_t s2 = (adler >> 16) + s1;
  if (s2 >= kBase) s2 -= kBase;
  return (s2 << 16) | s1;
}

}  // namespace adler32_internal

#endif  // UTIL_HASH_ADLER32_H_
