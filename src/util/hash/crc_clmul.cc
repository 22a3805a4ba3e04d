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
uint64_t ReverseBits64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
  return r;
}

// floor(x^128 / P) − x^64 for P = x^64 + p, p reflected (bit k the coefficient of x^(63-k)); the
// result reflected the same way.
uint64_t BarrettQuotient(uint64_t p) {
  const Uint128 normal = ReverseBits64(p);
  // x^128 − x^64·P leaves p·x^64; the quotient's lower terms follow by long division.
  Uint128 rest = normal << 64;
  uint64_t quotient = 0;
  for (int i = 63; i >= 0; --i) {
    if (((rest >> (64 + i)) & 1) != 0) {
      quotient |= uint64_t{1} << i;
      rest ^= (normal << i) ^ (static_cast<Uint128>(1) << (64 + i));
    }
  }
  return ReverseBits64(quotient);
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

// The fold and the reduction, encoded without and with the vector extensions: after code that
// leaves the upper halves of the vector registers in use, legacy-encoded SSE instructions stall.
CORE_CRC_CLMUL_TARGET uint64_t FoldAndReduce(
    const core::crc_internal::ClmulFoldConstants& fold, const uint64_t reduce[2], uint64_t poly,
    uint64_t crc, const uint8_t* p, size_t length) {
  uint64_t block[2];
  core::crc_internal::ClmulFold(fold, crc, p, length, block);
  return ReduceBlock(block, reduce, poly);
}

// Short inputs on the wide machines: the narrow fold, encoded for the vector extensions, without
// the wide routine's frame.
__attribute__((target("avx,pclmul,sse4.1"))) uint64_t VexFoldAndReduce(
    const core::crc_internal::ClmulFoldConstants& fold, const uint64_t reduce[2], uint64_t poly,
    uint64_t crc, const uint8_t* p, size_t length) {
  uint64_t block[2];
  core::crc_internal::ClmulFold(fold, crc, p, length, block);
  return ReduceBlock(block, reduce, poly);
}

CORE_CRC_WIDE_CLMUL_TARGET uint64_t WideFoldAndReduce(
    const core::crc_internal::ClmulFoldConstants& fold, const uint64_t reduce[2], uint64_t poly,
    uint64_t crc, const uint8_t* p, size_t length) {
  uint64_t block[2];
  core::crc_internal::WideClmulFold(fold, crc, p, length, block);
  return ReduceBlock(block, reduce, poly);
}

class CRC64Clmul : public CRC64 {
 public:
  explicit CRC64Clmul(bool wide_vectors) : wide_vectors_(wide_vectors) {}

  void Extend(uint64_t* lo, uint64_t* hi, const void* bytes, int64_t length) const override {
    if (length < kClmulMinBytes) {
      CRC64::Extend(lo, hi, bytes, length);
      return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    const size_t n = static_cast<size_t>(length);
    if (!wide_vectors_) {
      *lo = FoldAndReduce(fold_, reduce_, poly_lo_, *lo, p, n);
    } else if (n < kWideMinBytes) {
      *lo = VexFoldAndReduce(fold_, reduce_, poly_lo_, *lo, p, n);
    } else {
      *lo = WideFoldAndReduce(fold_, reduce_, poly_lo_, *lo, p, n);
    }
  }

  void InitTables() override {
    // The roll table that CRC64 builds last extends through this object: constants first.
    fold_ = core::crc_internal::MakeClmulFoldConstants(poly_lo_, kClmulDegree);
    reduce_[0] = core::crc_internal::clmul_fold_internal::XPowModP(127, poly_lo_, kClmulDegree);
    reduce_[1] = BarrettQuotient(poly_lo_);
    CRC64::InitTables();
  }

 private:
  const bool wide_vectors_;
  core::crc_internal::ClmulFoldConstants fold_{};
  // x^127 mod P, which carries a block's low half to the block's end, and floor(x^128 / P) −
  // x^64, the Barrett quotient's multiplier.
  uint64_t reduce_[2] = {};
};

}  // namespace

CRCImpl* NewClmulCRC64(bool wide_vectors) {
  if (!core::crc_internal::CpuHasClmul()) return nullptr;
  if (wide_vectors && !core::crc_internal::CpuHasWideClmul()) return nullptr;
  return new CRC64Clmul(wide_vectors);
}

CRCImpl* TryNewCRCHWPolyMul(uint64_t, uint64_t hi, int degree) {
  if (degree != kClmulDegree || hi != 0) return nullptr;
  return NewClmulCRC64(core::crc_internal::CpuHasWideClmul());
}

}  // namespace crc_internal
