#include "core/crc/internal/clmul_fold.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

namespace core {
namespace crc_internal {

namespace {

constexpr size_t kBlockBytes = 16;
constexpr size_t kLanesBytes = 64;      // four 16-byte lanes, or one 512-bit lane
constexpr size_t kWideLanesBytes = 256;  // four 512-bit lanes

// XCR0: the SSE, AVX, opmask and upper-512-bit register states that the system must save.
constexpr uint64_t kZmmStateMask = 0xE6;

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define WIDE_CLMUL_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

CLMUL_TARGET inline __m128i FoldLoad(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

CLMUL_TARGET inline __m128i PairVector(const FoldPair& pair) {
  return _mm_set_epi64x(static_cast<int64_t>(pair.high), static_cast<int64_t>(pair.low));
}

// The block moved forward by the distance of `k`, still to be added to the block it lands on.
CLMUL_TARGET inline __m128i FoldBlock(__m128i block, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, k, 0x00), _mm_clmulepi64_si128(block, k, 0x11));
}

// Folds r over the whole blocks that follow it in [p, p + length) and then over the last
// length % 16 bytes; returns the block that stands for all of them.
CLMUL_TARGET inline __m128i FoldBlocksAndTail(const ClmulFoldConstants& k, __m128i r,
                                              const uint8_t* p, size_t length) {
  const __m128i k128 = PairVector(k.by128);
  for (; length >= kBlockBytes; length -= kBlockBytes, p += kBlockBytes) {
    r = _mm_xor_si128(FoldBlock(r, k128), FoldLoad(p));
  }
  if (length == 0) return r;
  // r followed by the tail is a block of the first `length` bytes of r (zeros in front) one
  // block ahead of the block of r's other bytes and the tail.
  alignas(16) uint8_t window[3 * kBlockBytes] = {};
  _mm_store_si128(reinterpret_cast<__m128i*>(window + kBlockBytes), r);
  std::memcpy(window + 2 * kBlockBytes, p, length);
  const __m128i ahead = FoldLoad(window + length);
  const __m128i last = FoldLoad(window + kBlockBytes + length);
  return _mm_xor_si128(FoldBlock(ahead, k128), last);
}

// Four 16-byte lanes over 64 bytes a pass, then single blocks.
CLMUL_TARGET inline __m128i FoldNarrow(const ClmulFoldConstants& k, uint64_t initial,
                                       const uint8_t* p, size_t length) {
  const __m128i first = _mm_cvtsi64_si128(static_cast<int64_t>(initial));
  if (length < kLanesBytes) {
    __m128i r = _mm_xor_si128(FoldLoad(p), first);
    return FoldBlocksAndTail(k, r, p + kBlockBytes, length - kBlockBytes);
  }
  __m128i a0 = _mm_xor_si128(FoldLoad(p), first);
  __m128i a1 = FoldLoad(p + 16);
  __m128i a2 = FoldLoad(p + 32);
  __m128i a3 = FoldLoad(p + 48);
  p += kLanesBytes;
  length -= kLanesBytes;
  const __m128i k512 = PairVector(k.by512);
  for (; length >= kLanesBytes; length -= kLanesBytes, p += kLanesBytes) {
    a0 = _mm_xor_si128(FoldBlock(a0, k512), FoldLoad(p));
    a1 = _mm_xor_si128(FoldBlock(a1, k512), FoldLoad(p + 16));
    a2 = _mm_xor_si128(FoldBlock(a2, k512), FoldLoad(p + 32));
    a3 = _mm_xor_si128(FoldBlock(a3, k512), FoldLoad(p + 48));
  }
  __m128i r = _mm_xor_si128(_mm_xor_si128(FoldBlock(a0, PairVector(k.by384)),
                                          FoldBlock(a1, PairVector(k.by256))),
                            _mm_xor_si128(FoldBlock(a2, PairVector(k.by128)), a3));
  return FoldBlocksAndTail(k, r, p, length);
}

// Full masks, for the forms of the intrinsics that do not read an undefined vector.
constexpr __mmask16 kAllLanes = 0xFFFF;
constexpr __mmask8 kAllWords = 0xF;

WIDE_CLMUL_TARGET inline __m512i WideLoad(const uint8_t* p) { return _mm512_loadu_si512(p); }

WIDE_CLMUL_TARGET inline __m512i WidePair(const FoldPair& pair) {
  return _mm512_maskz_broadcast_i32x4(kAllLanes, PairVector(pair));
}

// a folded by the distance of k, plus b.
WIDE_CLMUL_TARGET inline __m512i WideFold(__m512i a, __m512i k, __m512i b) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00),
                                   _mm512_clmulepi64_epi128(a, k, 0x11), b, 0x96);
}

}  // namespace

bool CpuHasClmul() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
}

bool CpuHasWideClmul() {
  unsigned eax, ebx, ecx, edx;
  if (!CpuHasClmul() || !__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) {
    return false;
  }
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  if ((ebx & bit_AVX512F) == 0 || (ecx & bit_VPCLMULQDQ) == 0) return false;
  unsigned xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  const uint64_t xcr0 = (uint64_t{xcr0_high} << 32) | xcr0_low;
  return (xcr0 & kZmmStateMask) == kZmmStateMask;
}

CLMUL_TARGET void ClmulFold(const ClmulFoldConstants& k, uint64_t initial, const uint8_t* p,
                            size_t length, uint64_t out[2]) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), FoldNarrow(k, initial, p, length));
}

WIDE_CLMUL_TARGET void WideClmulFold(const ClmulFoldConstants& k, uint64_t initial,
                                     const uint8_t* p, size_t length, uint64_t out[2]) {
  if (length < kWideLanesBytes) {
    ClmulFold(k, initial, p, length, out);
    return;
  }
  const __m128i first = _mm_cvtsi64_si128(static_cast<int64_t>(initial));
  __m512i z0 = _mm512_xor_si512(WideLoad(p), _mm512_zextsi128_si512(first));
  __m512i z1 = WideLoad(p + 64);
  __m512i z2 = WideLoad(p + 128);
  __m512i z3 = WideLoad(p + 192);
  p += kWideLanesBytes;
  length -= kWideLanesBytes;
  const __m512i k2048 = WidePair(k.by2048);
  for (; length >= kWideLanesBytes; length -= kWideLanesBytes, p += kWideLanesBytes) {
    z0 = WideFold(z0, k2048, WideLoad(p));
    z1 = WideFold(z1, k2048, WideLoad(p + 64));
    z2 = WideFold(z2, k2048, WideLoad(p + 128));
    z3 = WideFold(z3, k2048, WideLoad(p + 192));
  }
  const __m512i k512 = WidePair(k.by512);
  __m512i z = _mm512_ternarylogic_epi64(WideFold(z0, WidePair(k.by1536), z3),
                                        WideFold(z1, WidePair(k.by1024), _mm512_setzero_si512()),
                                        WideFold(z2, k512, _mm512_setzero_si512()), 0x96);
  for (; length >= kLanesBytes; length -= kLanesBytes, p += kLanesBytes) {
    z = WideFold(z, k512, WideLoad(p));
  }
  // The four blocks of z, 48, 32, 16 and 0 bytes from its end, into the last one (its
  // multipliers are zero).
  const __m512i to_last = _mm512_inserti32x4(
      _mm512_inserti32x4(_mm512_zextsi128_si512(PairVector(k.by384)), PairVector(k.by256), 1),
      PairVector(k.by128), 2);
  const __m512i moved = _mm512_ternarylogic_epi64(
      _mm512_clmulepi64_epi128(z, to_last, 0x00), _mm512_clmulepi64_epi128(z, to_last, 0x11),
      _mm512_maskz_mov_epi64(0xC0, z), 0x96);
  const __m128i r = _mm_xor_si128(
      _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(kAllWords, moved, 0), _mm512_maskz_extracti32x4_epi32(kAllWords, moved, 1)),
      _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(kAllWords, moved, 2), _mm512_maskz_extracti32x4_epi32(kAllWords, moved, 3)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), FoldBlocksAndTail(k, r, p, length));
}

}  // namespace crc_internal
}  // namespace core
