// Folding of long inputs by carry-less multiplication, for reflected CRCs of degree 32 or 64.
//
// The input is read as 16-byte blocks. A block at distance d bits ahead of the end is congruent,
// modulo the polynomial P, to the sum of the carry-less products of its two 64-bit halves with
// x^(d+63) mod P and x^(d-1) mod P; folding adds those products into a later block, so that any
// input reduces to one 16-byte block whose CRC from a zero register is the CRC of the whole input.
// Several blocks are folded side by side (four 16-byte lanes, or four 64-byte lanes where the
// processor multiplies 512-bit vectors) so that the multiplications overlap.
//
// The routines are always inlined, so that a caller built for the same instructions (see the
// targets below) folds without a call; such callers are few and small.
// A 64-bit constant here is reflected: bit k holds the coefficient of x^(63-k). The routines
// read only their input, keep no state, take no locks and do not allocate.
#ifndef CORE_CRC_INTERNAL_CLMUL_FOLD_H_
#define CORE_CRC_INTERNAL_CLMUL_FOLD_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace core {
namespace crc_internal {

// One fold distance: (x^(d+63) mod P, x^(d-1) mod P) for the low and the high half of a block.
struct FoldPair {
  uint64_t low;
  uint64_t high;
};

struct ClmulFoldConstants {
  FoldPair by128;  // one 16-byte block
  FoldPair by256;
  FoldPair by384;
  FoldPair by512;  // four blocks: the 16-byte lanes, or one 64-byte lane
  FoldPair by1024;
  FoldPair by1536;
  FoldPair by2048;  // four 64-byte lanes
  // The four blocks of a 64-byte lane onto its last block: by384, by256, by128 and zero.
  FoldPair to_last[4];
};

namespace clmul_fold_internal {

// v · x for a reflected value of `degree` bits.
constexpr uint64_t TimesX(uint64_t v, uint64_t poly) { return (v & 1) ? (v >> 1) ^ poly : v >> 1; }

// a · b mod P, reflected in `degree` bits.
constexpr uint64_t MultiplyModP(uint64_t a, uint64_t b, uint64_t poly, int degree) {
  uint64_t product = 0;
  for (int bit = degree - 1; bit >= 0; --bit) {
    if ((a >> bit) & 1) product ^= b;
    b = TimesX(b, poly);
  }
  return product;
}

// x^n mod P, reflected in 64 bits.
constexpr uint64_t XPowModP(uint64_t n, uint64_t poly, int degree) {
  uint64_t result = uint64_t{1} << (degree - 1);  // x^0
  uint64_t square = uint64_t{1} << (degree - 2);  // x^1
  while (n != 0) {
    if (n & 1) result = MultiplyModP(result, square, poly, degree);
    square = MultiplyModP(square, square, poly, degree);
    n >>= 1;
  }
  return result << (64 - degree);
}

constexpr FoldPair FoldBy(uint64_t bits, uint64_t poly, int degree) {
  return FoldPair{XPowModP(bits + 63, poly, degree), XPowModP(bits - 1, poly, degree)};
}

}  // namespace clmul_fold_internal

// The constants of the reflected polynomial `poly` (without its x^degree term) of degree 32 or
// 64.
constexpr ClmulFoldConstants MakeClmulFoldConstants(uint64_t poly, int degree) {
  using clmul_fold_internal::FoldBy;
  return ClmulFoldConstants{FoldBy(128, poly, degree),
                            FoldBy(256, poly, degree),
                            FoldBy(384, poly, degree),
                            FoldBy(512, poly, degree),
                            FoldBy(1024, poly, degree),
                            FoldBy(1536, poly, degree),
                            FoldBy(2048, poly, degree),
                            {FoldBy(384, poly, degree), FoldBy(256, poly, degree),
                             FoldBy(128, poly, degree), FoldPair{0, 0}}};
}

// Whether the processor has the 128-bit carry-less multiply (with SSE4.1).
bool CpuHasClmul();
// Whether the processor multiplies 512-bit vectors carry-lessly (with AVX-512F and AVX2) and the
// system saves their state.
bool CpuHasWideClmul();

namespace clmul_fold_internal {

constexpr size_t kBlockBytes = 16;
constexpr size_t kLanesBytes = 64;       // four 16-byte lanes, or one 512-bit lane
constexpr size_t kWideLanesBytes = 256;  // four 512-bit lanes
constexpr size_t kPrefetchAheadBytes = 1024;
constexpr size_t kCacheLineBytes = 64;

// The instructions of the narrow and the wide routines; a caller built for the same ones inlines
// them.
#define CORE_CRC_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define CORE_CRC_WIDE_CLMUL_TARGET __attribute__((target("avx512f,avx2,vpclmulqdq,pclmul,sse4.1")))
// The helpers are always inlined, so that inside the wide routine even the 128-bit steps are
// encoded for the vector extensions: a legacy-encoded SSE instruction stalls for a long time when
// other code has left the upper halves of the vector registers in use.
#define CORE_CRC_CLMUL_HELPER CORE_CRC_CLMUL_TARGET __attribute__((always_inline)) inline
#define CORE_CRC_WIDE_CLMUL_HELPER CORE_CRC_WIDE_CLMUL_TARGET __attribute__((always_inline)) inline

CORE_CRC_CLMUL_HELPER __m128i FoldLoad(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The pair as one vector, low in the low half: a single load.
CORE_CRC_CLMUL_HELPER __m128i PairVector(const FoldPair& pair) {
  static_assert(sizeof(FoldPair) == 16 && offsetof(FoldPair, high) == 8);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(&pair));
}

// The block moved forward by the distance of `k`, still to be added to the block it lands on.
CORE_CRC_CLMUL_HELPER __m128i FoldBlock(__m128i block, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, k, 0x00), _mm_clmulepi64_si128(block, k, 0x11));
}

// Folds r over the whole blocks that follow it in [p, p + length) and then over the last
// length % 16 bytes; returns the block that stands for all of them.
CORE_CRC_CLMUL_HELPER __m128i FoldBlocksAndTail(const ClmulFoldConstants& k, __m128i r,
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
CORE_CRC_CLMUL_HELPER __m128i FoldNarrow(const ClmulFoldConstants& k, uint64_t initial,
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
  __m128i r = _mm_xor_si128(
      _mm_xor_si128(FoldBlock(a0, PairVector(k.by384)), FoldBlock(a1, PairVector(k.by256))),
      _mm_xor_si128(FoldBlock(a2, PairVector(k.by128)), a3));
  return FoldBlocksAndTail(k, r, p, length);
}

// Full masks, for the forms of the intrinsics that do not read an undefined vector.
constexpr __mmask16 kAllLanes = 0xFFFF;
constexpr __mmask8 kAllQuads = 0xF;

CORE_CRC_WIDE_CLMUL_HELPER __m512i WideLoad(const uint8_t* p) { return _mm512_loadu_si512(p); }

CORE_CRC_WIDE_CLMUL_HELPER __m512i WidePair(const FoldPair& pair) {
  return _mm512_maskz_broadcast_i32x4(kAllLanes, PairVector(pair));
}

// a folded by the distance of k, plus b.
CORE_CRC_WIDE_CLMUL_HELPER __m512i WideFold(__m512i a, __m512i k, __m512i b) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00),
                                   _mm512_clmulepi64_epi128(a, k, 0x11), b, 0x96);
}

// One pass of the four 512-bit lanes over the 256 bytes at p.
CORE_CRC_WIDE_CLMUL_HELPER void FoldWideLanes(__m512i& z0, __m512i& z1, __m512i& z2, __m512i& z3,
                                              __m512i k, const uint8_t* p) {
  z0 = WideFold(z0, k, WideLoad(p));
  z1 = WideFold(z1, k, WideLoad(p + 64));
  z2 = WideFold(z2, k, WideLoad(p + 128));
  z3 = WideFold(z3, k, WideLoad(p + 192));
}

}  // namespace clmul_fold_internal

// The 16-byte block whose CRC from a zero register equals the CRC of p[0, length) from register
// `initial` (a CRC of degree 32 in the low half). length >= 16. Written to out[0] (bytes 0 to 7)
// and out[1]. Needs CpuHasClmul().
CORE_CRC_CLMUL_HELPER void ClmulFold(const ClmulFoldConstants& k, uint64_t initial,
                                     const uint8_t* p, size_t length, uint64_t out[2]) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   clmul_fold_internal::FoldNarrow(k, initial, p, length));
}

// The same, with 512-bit vectors for 256 bytes or more. Needs CpuHasWideClmul().
CORE_CRC_WIDE_CLMUL_HELPER void WideClmulFold(const ClmulFoldConstants& k, uint64_t initial,
                                              const uint8_t* p, size_t length, uint64_t out[2]) {
  using namespace clmul_fold_internal;  // the helpers above
  if (length < kWideLanesBytes) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), FoldNarrow(k, initial, p, length));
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
  // Long inputs outrun the hardware's prefetching: the lines a few passes ahead are asked for.
  for (; length >= kPrefetchAheadBytes + kWideLanesBytes;
       length -= kWideLanesBytes, p += kWideLanesBytes) {
    for (size_t line = 0; line < kWideLanesBytes; line += kCacheLineBytes) {
      _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAheadBytes + line), _MM_HINT_T0);
    }
    FoldWideLanes(z0, z1, z2, z3, k2048, p);
  }
  for (; length >= kWideLanesBytes; length -= kWideLanesBytes, p += kWideLanesBytes) {
    FoldWideLanes(z0, z1, z2, z3, k2048, p);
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
  const __m512i to_last = _mm512_loadu_si512(k.to_last);
  const __m512i moved = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(z, to_last, 0x00),
                                                  _mm512_clmulepi64_epi128(z, to_last, 0x11),
                                                  _mm512_maskz_mov_epi64(0xC0, z), 0x96);
  const __m256i halves = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(kAllQuads, moved, 0),
                                          _mm512_maskz_extracti64x4_epi64(kAllQuads, moved, 1));
  const __m128i r =
      _mm_xor_si128(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), FoldBlocksAndTail(k, r, p, length));
}

}  // namespace crc_internal
}  // namespace core

#endif  // CORE_CRC_INTERNAL_CLMUL_FOLD_H_
