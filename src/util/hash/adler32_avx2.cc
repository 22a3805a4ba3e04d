// Adler-32 with AVX2: the SSSE3 routine's scheme on 32-byte vectors, 64 bytes per step with the
// weights 64 down to 1, two steps per pass into separate sums so that the additions of one do not
// wait for the other's. Built with -mavx2; chosen only where the processor and the system run it.
#include <immintrin.h>

#include <algorithm>

#include "util/hash/adler32.h"
#include "util/hash/internal/adler32_vector.h"

namespace {

using adler32_internal::AddBytes;
using adler32_internal::HorizontalSum;
using adler32_internal::kBase;

constexpr size_t kAvx2StepBytes = 64;
constexpr size_t kAvx2AlignBytes = 32;
constexpr size_t kAvx2AlignFromBytes = 256;

// The sum of the eight 32-bit lanes of v.
inline uint32_t HorizontalSum256(__m256i v) {
  return HorizontalSum(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// One 64-byte step: the byte sums (in 64-bit lanes) and the sums weighted 64 down to 1.
struct Avx2StepSums {
  __m256i bytes;
  __m256i weighted;
};

inline Avx2StepSums Avx2AdlerStep(const uint8_t* p, __m256i w_high, __m256i w_low, __m256i ones) {
  const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bytes = _mm256_add_epi64(_mm256_sad_epu8(v0, zero), _mm256_sad_epu8(v1, zero));
  // A pair of products stays below 2^15; widen each set of pairs before adding them up.
  const __m256i weighted =
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(v0, w_high), ones),
                       _mm256_madd_epi16(_mm256_maddubs_epi16(v1, w_low), ones));
  return Avx2StepSums{bytes, weighted};
}

// Adds whole 64-byte steps (at most 5,504 bytes) to reduced sums and reduces them.
void AddAvx2Run(uint32_t* s1, uint32_t* s2, const uint8_t* p, size_t steps) {
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i w_high =
      _mm256_setr_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46,
                       45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33);
  const __m256i w_low = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
                                         17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  // Of two consecutive steps, the first's byte sums also count in the second's prefix: per pass
  // the prefix gains twice the byte sums so far plus the first step's.
  __m256i byte_sums = _mm256_setzero_si256();
  __m256i prefix_sums = _mm256_setzero_si256();
  __m256i weighted_a = _mm256_setzero_si256();
  __m256i weighted_b = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 2 <= steps; i += 2) {
    const Avx2StepSums a = Avx2AdlerStep(p + i * kAvx2StepBytes, w_high, w_low, ones);
    const Avx2StepSums b = Avx2AdlerStep(p + (i + 1) * kAvx2StepBytes, w_high, w_low, ones);
    prefix_sums = _mm256_add_epi32(
        prefix_sums, _mm256_add_epi32(_mm256_add_epi32(byte_sums, byte_sums), a.bytes));
    byte_sums = _mm256_add_epi32(byte_sums, _mm256_add_epi32(a.bytes, b.bytes));
    weighted_a = _mm256_add_epi32(weighted_a, a.weighted);
    weighted_b = _mm256_add_epi32(weighted_b, b.weighted);
  }
  if (i < steps) {
    const Avx2StepSums a = Avx2AdlerStep(p + i * kAvx2StepBytes, w_high, w_low, ones);
    prefix_sums = _mm256_add_epi32(prefix_sums, byte_sums);
    byte_sums = _mm256_add_epi32(byte_sums, a.bytes);
    weighted_a = _mm256_add_epi32(weighted_a, a.weighted);
  }
  const uint64_t bytes = steps * kAvx2StepBytes;
  const uint64_t a = *s1;
  const uint64_t b = *s2 + a * bytes + uint64_t{kAvx2StepBytes} * HorizontalSum256(prefix_sums) +
                     HorizontalSum256(_mm256_add_epi32(weighted_a, weighted_b));
  *s1 = static_cast<uint32_t>((a + HorizontalSum256(byte_sums)) % kBase);
  *s2 = static_cast<uint32_t>(b % kBase);
}

}  // namespace

uint32_t Adler32Avx2(uint32_t adler, const char* bytes, size_t length) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  if (length == 1 && p != nullptr) return adler32_internal::AddOneByte(adler, *p);
  if (p == nullptr) return 1;
  uint32_t s1 = adler & 0xFFFF;
  uint32_t s2 = adler >> 16;
  if (length >= kAvx2AlignFromBytes) {
    const size_t misalign = reinterpret_cast<uintptr_t>(p) % kAvx2AlignBytes;
    const size_t head = misalign == 0 ? 0 : kAvx2AlignBytes - misalign;
    AddBytes(&s1, &s2, p, head);
    p += head;
    length -= head;
  }
  s1 %= kBase;
  s2 %= kBase;
  while (length >= kAvx2StepBytes) {
    const size_t run = std::min(length, adler32_internal::kBlockRunBytes) / kAvx2StepBytes;
    AddAvx2Run(&s1, &s2, p, run);
    p += run * kAvx2StepBytes;
    length -= run * kAvx2StepBytes;
  }
  AddBytes(&s1, &s2, p, length);
  if (s1 >= kBase) s1 -= kBase;
  return ((s2 % kBase) << 16) | s1;
}
