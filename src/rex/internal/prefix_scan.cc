#include "rex/internal/prefix_scan.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>

namespace rex {
namespace internal {
namespace {

// Whether the prefix's inner bytes (all but the first and the last, already compared) are at p.
inline bool InnerBytesEqual(const char* p, const char* prefix, size_t n) {
  for (size_t i = 1; i + 1 < n; i++) {
    if (p[i] != prefix[i]) return false;
  }
  return true;
}

// The positions a block scan leaves over (fewer than 32 before endp), one at a time.
const char* ScanTail(const char* p, const char* endp, const char* prefix, size_t n) {
  for (; p < endp; p++) {
    if (p[0] == prefix[0] && p[n - 1] == prefix[n - 1] && InnerBytesEqual(p, prefix, n)) {
      return p;
    }
  }
  return nullptr;
}

}  // namespace

// In both loops endp is one past the last position where the prefix fits, and a step covers the
// positions [p, p + 32) while endp - p >= 32: the last byte it reads, at p + 31 + n - 1, lies
// before endp + n - 1, the end of the text. For n = 2 the second byte is the back byte.

const char* FindPrefixSse2(const char* text, size_t size, const char* prefix, size_t n) {
  if (size < n) return nullptr;
  const char* p = text;
  const char* endp = text + size - n + 1;
  const __m128i front = _mm_set1_epi8(prefix[0]);
  const __m128i second = _mm_set1_epi8(prefix[1]);
  const __m128i back = _mm_set1_epi8(prefix[n - 1]);
  auto mask16 = [&](const char* q) {
    __m128i x = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), front);
    __m128i y = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1)), second);
    __m128i z = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + n - 1)), back);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(x, y), z)));
  };
  for (; endp - p >= 32; p += 32) {
    for (unsigned mask = mask16(p) | (mask16(p + 16) << 16); mask != 0; mask &= mask - 1) {
      const char* q = p + __builtin_ctz(mask);
      if (InnerBytesEqual(q, prefix, n)) return q;
    }
  }
  return ScanTail(p, endp, prefix, n);
}

__attribute__((target("avx2"))) const char* FindPrefixAvx2(const char* text, size_t size,
                                                           const char* prefix, size_t n) {
  if (size < n) return nullptr;
  const char* p = text;
  const char* endp = text + size - n + 1;
  const __m256i front = _mm256_set1_epi8(prefix[0]);
  const __m256i second = _mm256_set1_epi8(prefix[1]);
  const __m256i back = _mm256_set1_epi8(prefix[n - 1]);
  for (; endp - p >= 32; p += 32) {
    __m256i x = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), front);
    __m256i y =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)), second);
    __m256i z =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 1)), back);
    for (unsigned mask = static_cast<unsigned>(
             _mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(x, y), z)));
         mask != 0; mask &= mask - 1) {
      const char* q = p + __builtin_ctz(mask);
      if (InnerBytesEqual(q, prefix, n)) return q;
    }
  }
  // The compiler clears the upper halves of the vector registers before a return but not
  // before the tail call below; left dirty, they slow down the SSE code that runs next, ours
  // and other libraries' alike.
  _mm256_zeroupper();
  return ScanTail(p, endp, prefix, n);
}

bool CpuHasAvx2() {
  // Read directly rather than through the compiler's processor record, whose set-up probes a
  // dozen CPUID leaves (and, once linked in, runs as a static initialiser of every program).
  // AVX2 counts only where the operating system saves the vector registers' upper halves.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & bit_OSXSAVE) == 0) return false;
  uint32_t xcr0_low, xcr0_high;
  asm("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr uint32_t kSseAndYmmState = 0x6;
  if ((xcr0_low & kSseAndYmmState) != kSseAndYmmState) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & bit_AVX2) != 0;
}

}  // namespace internal
}  // namespace rex
