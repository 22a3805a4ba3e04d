// Adler-32 with SSSE3: 64 bytes per step, the weighted sums by multiply-and-add of unsigned bytes
// with the weights 64 down to 1, in 32-bit lanes reduced after every 5,504 bytes. Built with
// -mssse3; chosen only when the processor has it.
#include <tmmintrin.h>

#include <algorithm>

#include "util/hash/adler32.h"
#include "util/hash/internal/adler32_vector.h"

namespace {

using adler32_internal::AddBytes;
using adler32_internal::HorizontalSum;
using adler32_internal::kBase;

constexpr size_t kStepBytes = 64;
constexpr size_t kAlignBytes = 16;
constexpr size_t kAlignFromBytes = 128;

// Adds whole 64-byte steps (at most 5,504 bytes) to reduced sums and reduces them.
void AddVectorRun(uint32_t* s1, uint32_t* s2, const uint8_t* p, size_t steps) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i w0 = _mm_setr_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49);
  const __m128i w1 = _mm_setr_epi8(48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33);
  const __m128i w2 = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i w3 = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  __m128i byte_sums = zero;
  __m128i prefix_sums = zero;
  __m128i weighted = zero;
  for (size_t i = 0; i < steps; ++i) {
    const __m128i* q = reinterpret_cast<const __m128i*>(p + i * kStepBytes);
    const __m128i v0 = _mm_loadu_si128(q);
    const __m128i v1 = _mm_loadu_si128(q + 1);
    const __m128i v2 = _mm_loadu_si128(q + 2);
    const __m128i v3 = _mm_loadu_si128(q + 3);
    prefix_sums = _mm_add_epi32(prefix_sums, byte_sums);
    const __m128i sad = _mm_add_epi64(_mm_add_epi64(_mm_sad_epu8(v0, zero), _mm_sad_epu8(v1, zero)),
                                      _mm_add_epi64(_mm_sad_epu8(v2, zero), _mm_sad_epu8(v3, zero)));
    byte_sums = _mm_add_epi32(byte_sums, sad);
    // A pair of products stays below 2^15, and so do the pairs of the second and the fourth
    // vectors together (255 · (48 + 47 + 16 + 15) = 32,130): those are added before widening.
    const __m128i p13 =
        _mm_add_epi16(_mm_maddubs_epi16(v1, w1), _mm_maddubs_epi16(v3, w3));
    weighted = _mm_add_epi32(
        weighted, _mm_add_epi32(_mm_madd_epi16(_mm_maddubs_epi16(v0, w0), ones),
                                _mm_add_epi32(_mm_madd_epi16(p13, ones),
                                              _mm_madd_epi16(_mm_maddubs_epi16(v2, w2), ones))));
  }
  const uint64_t bytes = steps * kStepBytes;
  const uint64_t a = *s1;
  const uint64_t b = *s2 + a * bytes + uint64_t{kStepBytes} * HorizontalSum(prefix_sums) +
                     HorizontalSum(weighted);
  *s1 = static_cast<uint32_t>((a + HorizontalSum(byte_sums)) % kBase);
  *s2 = static_cast<uint32_t>(b % kBase);
}

}  // namespace

uint32_t Adler32Ssse3(uint32_t adler, const char* bytes, size_t length) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  if (length == 1 && p != nullptr) return adler32_internal::AddOneByte(adler, *p);
  if (p == nullptr) return 1;
  uint32_t s1 = adler & 0xFFFF;
  uint32_t s2 = adler >> 16;
  if (length >= kAlignFromBytes) {
    const size_t misalign = reinterpret_cast<uintptr_t>(p) % kAlignBytes;
    const size_t head = misalign == 0 ? 0 : kAlignBytes - misalign;
    AddBytes(&s1, &s2, p, head);
    p += head;
    length -= head;
  }
  s1 %= kBase;
  s2 %= kBase;
  while (length >= kStepBytes) {
    const size_t run = std::min(length, adler32_internal::kBlockRunBytes) / kStepBytes;
    AddVectorRun(&s1, &s2, p, run);
    p += run * kStepBytes;
    length -= run * kStepBytes;
  }
  AddBytes(&s1, &s2, p, length);
  if (s1 >= kBase) s1 -= kBase;
  return ((s2 % kBase) << 16) | s1;
}
