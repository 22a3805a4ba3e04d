// Adler-32 with SSE2: 16 bytes per step, the byte sums by sum-of-absolute-differences and the
// weighted sums by 16-bit multiply-add, in 32-bit lanes reduced after every 5,504 bytes.
#include <emmintrin.h>

#include <algorithm>

#include "util/hash/adler32.h"
#include "util/hash/internal/adler32_vector.h"

namespace {

using adler32_internal::AddBytes;
using adler32_internal::HorizontalSum;
using adler32_internal::kBase;

constexpr size_t kVectorBytes = 16;
constexpr size_t kLargeFromBytes = 64;
constexpr size_t kAlignBytes = 8;
constexpr size_t kAlignAboveBytes = 135;

// Adds a run of whole 16-byte steps (at most 5,504 bytes) to reduced sums and reduces them.
void AddVectorRun(uint32_t* s1, uint32_t* s2, const uint8_t* p, size_t steps) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights_high = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weights_low = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  __m128i byte_sums = zero;    // the sums of the bytes so far
  __m128i prefix_sums = zero;  // the byte sums as they stood before each step
  __m128i weighted = zero;     // each step's bytes times 16 down to 1
  for (size_t i = 0; i < steps; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * kVectorBytes));
    prefix_sums = _mm_add_epi32(prefix_sums, byte_sums);
    byte_sums = _mm_add_epi32(byte_sums, _mm_sad_epu8(v, zero));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights_high));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights_low));
  }
  const uint64_t bytes = steps * kVectorBytes;
  const uint64_t a = *s1;
  const uint64_t b = *s2 + a * bytes + uint64_t{kVectorBytes} * HorizontalSum(prefix_sums) +
                     HorizontalSum(weighted);
  *s1 = static_cast<uint32_t>((a + HorizontalSum(byte_sums)) % kBase);
  *s2 = static_cast<uint32_t>(b % kBase);
}

}  // namespace

uint32_t adler32_sse2(uint32_t adler, const char* bytes, size_t length) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  if (length == 1 && p != nullptr) return adler32_internal::AddOneByte(adler, *p);
  if (p == nullptr) return 1;
  uint32_t s1 = adler & 0xFFFF;
  uint32_t s2 = adler >> 16;
  if (length < kLargeFromBytes) {
    AddBytes(&s1, &s2, p, length);
    return ((s2 % kBase) << 16) | (s1 % kBase);
  }
  if (length > kAlignAboveBytes) {
    const size_t misalign = reinterpret_cast<uintptr_t>(p) % kAlignBytes;
    const size_t head = misalign == 0 ? 0 : kAlignBytes - misalign;
    AddBytes(&s1, &s2, p, head);
    p += head;
    length -= head;
  }
  s1 %= kBase;
  s2 %= kBase;
  while (length >= kVectorBytes) {
    const size_t run = std::min(length, adler32_internal::kBlockRunBytes) / kVectorBytes;
    AddVectorRun(&s1, &s2, p, run);
    p += run * kVectorBytes;
    length -= run * kVectorBytes;
  }
  AddBytes(&s1, &s2, p, length);
  return ((s2 % kBase) << 16) | (s1 % kBase);
}
