// Folding of long inputs by carry-less multiplication, for reflected CRCs of degree 32 or 64.
//
// The input is read as 16-byte blocks. A block at distance d bits ahead of the end is congruent,
// modulo the polynomial P, to the sum of the carry-less products of its two 64-bit halves with
// x^(d+63) mod P and x^(d-1) mod P; folding adds those products into a later block, so that any
// input reduces to one 16-byte block whose CRC from a zero register is the CRC of the whole input.
// Several blocks are folded side by side (four 16-byte lanes, or four 64-byte lanes where the
// processor multiplies 512-bit vectors) so that the multiplications overlap.
//
// A 64-bit constant here is reflected: bit k holds the coefficient of x^(63-k). The routines
// read only their input, keep no state, take no locks and do not allocate.
#ifndef CORE_CRC_INTERNAL_CLMUL_FOLD_H_
#define CORE_CRC_INTERNAL_CLMUL_FOLD_H_

#include <cstddef>
#include <cstdint>

namespace core {
namespace crc_internal {

// One fold distance: (x^(d+63) mod P, x^(d-1) mod P) for the low and the high half of a block.
struct FoldPair {
  uint64_t low;
  uint64_t high;
};

struct ClmulFoldConstants {
  FoldPair by128;   // one 16-byte block
  FoldPair by256;
  FoldPair by384;
  FoldPair by512;   // four blocks: the 16-byte lanes, or one 64-byte lane
  FoldPair by1024;
  FoldPair by1536;
  FoldPair by2048;  // four 64-byte lanes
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
  return ClmulFoldConstants{FoldBy(128, poly, degree),  FoldBy(256, poly, degree),
                            FoldBy(384, poly, degree),  FoldBy(512, poly, degree),
                            FoldBy(1024, poly, degree), FoldBy(1536, poly, degree),
                            FoldBy(2048, poly, degree)};
}

// Whether the processor has the 128-bit carry-less multiply (with SSE4.1).
bool CpuHasClmul();
// Whether the processor multiplies 512-bit vectors carry-lessly and the system saves their state.
bool CpuHasWideClmul();

// The 16-byte block whose CRC from a zero register equals the CRC of p[0, length) from register
// `initial` (a CRC of degree 32 in the low half). length >= 16. Written to out[0] (bytes 0 to 7)
// and out[1]. Needs CpuHasClmul().
void ClmulFold(const ClmulFoldConstants& k, uint64_t initial, const uint8_t* p, size_t length,
               uint64_t out[2]);
// The same, with 512-bit vectors for 256 bytes or more. Needs CpuHasWideClmul().
void WideClmulFold(const ClmulFoldConstants& k, uint64_t initial, const uint8_t* p, size_t length,
                   uint64_t out[2]);

}  // namespace crc_internal
}  // namespace core

#endif  // CORE_CRC_INTERNAL_CLMUL_FOLD_H_
