// The engine for polynomials of degree 64 on processors with carry-less multiplication: inputs of
// 16 bytes or more are folded to one 16-byte block (core/crc/internal/clmul_fold.h), which a
// Barrett reduction turns into the register; shorter inputs and every other operation use the
// tables of CRC64, which the engine keeps.
#include "core/crc/internal/clmul_fold.h"
#include "util/hash/internal/crc_internal.h"

namespace crc_internal {
namespace {

constexpr int kClmulDegree = 64;
constexpr int64_t kClmulMinBytes = 16;
// Below this the wide routine folds 16-byte lanes anyway.
constexpr size_t kWideMinBytes = 256;

// The bits of v in reverse order.
uint64_t ClmulReverseBits64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
  return r;
}

// floor(x^128 / P) − x^64 for P = x^64 + p, p reflected (bit k the coefficient of x^(63-k)); the
// result reflected the same way.
uint64_t BarrettQuotient(uint64_t p) {
  const Uint128 normal = ClmulReverseBits64(p);
  // x^128 − x^64·P leaves p·x^64; the quotient's lower terms follow by long division.
  Uint128 rest = normal << 64;
  uint64_t quotient = 0;
  for (int i = 63; i >= 0; --i) {
    if (((rest >> (64 + i)) & 1) != 0) {
      quotient |= uint64_t{1} << i;
      rest ^= (normal << i) ^ (static_cast<Uint128>(1) << (64 + i));
    }
  }
  return ClmulReverseBits64(quotient);
}

// The register after the block from a zero register: (block · x^64) mod P. `reduce` holds
// x^127 mod P and floor(x^128 / P) − x^64.
CORE_CRC_CLMUL_HELPER uint64_t ReduceBlock(const uint64_t block[2], const uint64_t reduce[2],
                                           uint64_t poly) {
  const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reduce));
  // low·x^128 + high·x^64 as t = a·x^64 + b: a in the low half, b in the high one.
  const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x00), _mm_srli_si128(r, 8));
  // q = floor(a·x^64 / P) = a + floor(a·(floor(x^128/P) − x^64) / x^64), in the low half.
  const __m128i q = _mm_xor_si128(t, _mm_slli_epi64(_mm_clmulepi64_si128(t, k, 0x10), 1));
  // t − q·P: below x^64 only b and the terms of q·p there (bits 63 to 126 of the product).
  const __m128i qp = _mm_clmulepi64_si128(q, _mm_cvtsi64_si128(static_cast<int64_t>(poly)), 0x00);
  const __m128i low_terms =
      _mm_xor_si128(_mm_srli_si128(_mm_slli_epi64(qp, 1), 8), _mm_srli_epi64(qp, 63));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(low_terms, _mm_srli_si128(t, 8))));
}

// The wide routine, out of line: its frame would burden the short inputs.
CORE_CRC_WIDE_CLMUL_TARGET uint64_t
WideFoldAndReduce(const core::crc_internal::ClmulFoldConstants& fold, const uint64_t reduce[2],
                  uint64_t poly, uint64_t crc, const uint8_t* p, size_t length) {
  uint64_t block[2];
  core::crc_internal::WideClmulFold(fold, crc, p, length, block);
  return ReduceBlock(block, reduce, poly);
}

// The constants of the carry-less engines; the engines differ in their Extend only.
class CRC64ClmulBase : public CRC64 {
 public:
  void InitTables() override {
    // The roll table that CRC64 builds last extends through this object: constants first.
    fold_ = core::crc_internal::MakeClmulFoldConstants(poly_lo_, kClmulDegree);
    reduce_[0] = core::crc_internal::clmul_fold_internal::XPowModP(127, poly_lo_, kClmulDegree);
    reduce_[1] = BarrettQuotient(poly_lo_);
    CRC64::InitTables();
  }

 protected:
  core::crc_internal::ClmulFoldConstants fold_{};
  // x^127 mod P, which carries a block's low half to the block's end, and floor(x^128 / P) −
  // x^64, the Barrett quotient's multiplier.
  uint64_t reduce_[2] = {};
};

// 16-byte lanes in SSE instructions.
class CRC64Clmul final : public CRC64ClmulBase {
 public:
  CORE_CRC_CLMUL_TARGET void Extend(uint64_t* lo, uint64_t* hi, const void* bytes,
                                    int64_t length) const override {
    if (length < kClmulMinBytes) {
      CRC64::Extend(lo, hi, bytes, length);
      return;
    }
    uint64_t block[2];
    core::crc_internal::ClmulFold(fold_, *lo, static_cast<const uint8_t*>(bytes),
                                  static_cast<size_t>(length), block);
    *lo = ReduceBlock(block, reduce_, poly_lo_);
  }
};

// 512-bit lanes from 256 bytes on. Its instructions all have the vector extensions' encoding:
// after code that leaves the upper halves of the vector registers in use, legacy-encoded SSE
// instructions stall.
class CRC64ClmulWide final : public CRC64ClmulBase {
 public:
  __attribute__((target("avx,pclmul,sse4.1"))) void Extend(uint64_t* lo, uint64_t* hi,
                                                           const void* bytes,
                                                           int64_t length) const override {
    if (length < kClmulMinBytes) {
      CRC64::Extend(lo, hi, bytes, length);
      return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    const size_t n = static_cast<size_t>(length);
    if (n >= kWideMinBytes) {
      *lo = WideFoldAndReduce(fold_, reduce_, poly_lo_, *lo, p, n);
      return;
    }
    uint64_t block[2];
    core::crc_internal::ClmulFold(fold_, *lo, p, n, block);
    *lo = ReduceBlock(block, reduce_, poly_lo_);
  }
};

}  // namespace

CRCImpl* NewClmulCRC64(bool wide_vectors) {
  if (!core::crc_internal::CpuHasClmul()) return nullptr;
  if (wide_vectors && !core::crc_internal::CpuHasWideClmul()) return nullptr;
  if (wide_vectors) return new CRC64ClmulWide();
  return new CRC64Clmul();
}

CRCImpl* TryNewCRCHWPolyMul(uint64_t, uint64_t hi, int degree) {
  if (degree != kClmulDegree || hi != 0) return nullptr;
  return NewClmulCRC64(core::crc_internal::CpuHasWideClmul());
}

}  // namespace crc_internal
