// The shared base of the CRC implementations and the table builders.
#include "util/hash/internal/crc_internal.h"

#include "core/base/internal/raw_logging.h"

namespace crc_internal {

const uint8_t zeroes[256] = {};

namespace {

// v · x: one step towards higher powers, reducing the x^degree term that leaves bit 0.
inline Uint128 MultiplyByX(Uint128 v, Uint128 poly) {
  const bool carry = (v & 1) != 0;
  v >>= 1;
  return carry ? v ^ poly : v;
}

}  // namespace

// Objects flagged as default are shared, so deleting one aborts the process before another holder
// is left with a dangling pointer.
CRCImpl::~CRCImpl() { RAW_CHECK(!this->is_default_, ""); }

void CRCImpl::Empty(uint64_t* lo, uint64_t* hi) const {
  *lo = poly_lo_;
  // At degree 64 or less hi stays unwritten, so callers must not read it as a result.
  if (degree_ > 64) *hi = poly_hi_;
}

void PolyMultiply(Uint128* val, Uint128 m, Uint128 poly, int degree) {
  Uint128 result = 0;
  // Bit degree-1 holds the coefficient of x^0: at degree 8, *val = 0x80 is one and yields m
  // itself. Since m is a copy, squaring with m equal to *val works.
  for (int bit = degree - 1; bit >= 0; --bit) {
    if (((*val >> bit) & 1) != 0) result ^= m;
    m = MultiplyByX(m, poly);
  }
  *val = result;
}

void CRCImpl::FillWordTable(Uint128 poly, Uint128 last, int word_size, Uint128 (*tables)[256]) {
  for (int i = 0; i < word_size; ++i) {
    Uint128* t = tables[i];
    t[0] = 0;
    t[0x80] = i == 0 ? last : MultiplyByX(tables[i - 1][0x01], poly);
    for (int bit = 0x40; bit != 0; bit >>= 1) t[bit] = MultiplyByX(t[bit << 1], poly);
    for (int j = 1; j < 256; ++j) {
      // The lowest set bit splits j into two entries that are already filled: t[6] = t[2] ^ t[4].
      const int low = j & -j;
      if (j != low) t[j] = t[low] ^ t[j ^ low];
    }
  }
}

int CRCImpl::FillZeroesTable(Uint128 poly, int degree, Uint128* table) {
  // x^2048 multiplies by 256 zero bytes.
  Uint128 u = static_cast<Uint128>(1) << (degree - 2);
  // u starts as x, and eleven squarings give x^2048.
  for (int i = 0; i < 11; ++i) PolyMultiply(&u, u, poly, degree);
  constexpr int kDigits = 15;
  // Step k serves runs of 256·16^k bytes, as far as a signed 64-bit length reaches.
  int j = 0;
  // Units run from 2^8 to 2^60, and the next shift overflows to 0 and ends the loop. That makes 14
  // steps of 15 entries, 210 in all.
  for (uint64_t unit = 256; unit != 0 && unit <= (uint64_t{1} << 62); unit <<= 4) {
    Uint128 v = u;
    for (int a = 1; a <= kDigits; ++a) {
      RAW_CHECK(j < 256, "");
      table[j++] = v;
      PolyMultiply(&v, u, poly, degree);
    }
    // After fifteen products v is u^16, the first multiplier of the next step.
    u = v;
  }
  return j;
}

void CRCImpl::FillRollTable(const CRCImpl* crc, Uint128* table) {
  uint64_t e_lo = 0;
  uint64_t e_hi = 0;
  crc->Empty(&e_lo, &e_hi);
  crc->ExtendByZeroes(&e_lo, &e_hi, static_cast<int64_t>(crc->roll_length_));
  uint64_t f_lo = 0;
  uint64_t f_hi = 0;
  crc->Empty(&f_lo, &f_hi);
  const uint8_t top_bit = 0x80;
  // Extending Empty by 0x80 gives Empty·x^8 ^ Empty, as that byte alone contributes the
  // polynomial. After the zeroes, f therefore exchanges the start term of a window one byte too
  // long for that of the proper window.
  crc->Extend(&f_lo, &f_hi, &top_bit, 1);
  crc->ExtendByZeroes(&f_lo, &f_hi, static_cast<int64_t>(crc->roll_length_));
  const Uint128 poly = MakeUint128(crc->poly_lo_, crc->degree_ > 64 ? crc->poly_hi_ : 0);
  const Uint128 e = MakeUint128(e_lo, crc->degree_ > 64 ? e_hi : 0);
  const Uint128 f = MakeUint128(f_lo, crc->degree_ > 64 ? f_hi : 0);
  Uint128 t[1][256];
  FillWordTable(poly, e, 1, t);
  for (int i = 0; i < 256; ++i) table[i] = t[0][i] ^ f;
}

}  // namespace crc_internal
