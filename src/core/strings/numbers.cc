#include "core/strings/numbers.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/base/attributes.h"

namespace core {
namespace numbers_internal {
namespace {

inline void PutTwoDigits(uint32_t i, char* buf) { std::memcpy(buf, two_ASCII_digits[i], 2); }

// Number of decimal digits of n (1 for zero).
inline int DecimalDigits(uint32_t n) {
  if (n < 10) return 1;
  if (n < 100) return 2;
  if (n < 1000) return 3;
  if (n < 10000) return 4;
  if (n < 100000) return 5;
  if (n < 1000000) return 6;
  if (n < 10000000) return 7;
  if (n < 100000000) return 8;
  if (n < 1000000000) return 9;
  return 10;
}

constexpr uint64_t kTenToNine = 1000000000;
constexpr uint64_t kTenToEleven = 100000000000;

}  // namespace

char* FastIntToBuffer(uint32_t n, char* out) {
  char* const end = out + DecimalDigits(n);
  char* p = end;
  while (n >= 100) {
    p -= 2;
    PutTwoDigits(n % 100, p);
    n /= 100;
  }
  if (n >= 10) {
    PutTwoDigits(n, p - 2);
  } else {
    p[-1] = static_cast<char>('0' + n);
  }
  *end = '\0';
  return end;
}

char* FastIntToBuffer(int32_t i, char* buffer) {
  uint32_t u = static_cast<uint32_t>(i);
  if (i < 0) {
    *buffer++ = '-';
    u = 0 - u;  // the magnitude, right for INT32_MIN too
  }
  return FastIntToBuffer(u, buffer);
}

char* FastIntToBuffer(uint64_t i, char* buffer) {
  uint32_t u32 = static_cast<uint32_t>(i);
  if (u32 == i) return FastIntToBuffer(u32, buffer);

  uint64_t top = i / kTenToNine;
  uint32_t low = static_cast<uint32_t>(i - top * kTenToNine);
  if ((top >> 32) != 0) {
    // More than 32 bits above the low nine digits: the leading part, then two more digits.
    buffer = FastIntToBuffer(static_cast<uint32_t>(i / kTenToEleven), buffer);
    PutTwoDigits(static_cast<uint32_t>(top % 100), buffer);
    buffer += 2;
  } else {
    buffer = FastIntToBuffer(static_cast<uint32_t>(top), buffer);
  }
  // The low nine digits, leading zeros included: four pairs and a final digit.
  PutTwoDigits(low / 10000000, buffer);
  low %= 10000000;
  PutTwoDigits(low / 100000, buffer + 2);
  low %= 100000;
  PutTwoDigits(low / 1000, buffer + 4);
  low %= 1000;
  PutTwoDigits(low / 10, buffer + 6);
  std::memcpy(buffer + 8, one_ASCII_final_digits[low % 10], 2);
  return buffer + 9;
}

char* FastIntToBuffer(int64_t i, char* buffer) {
  uint64_t u = static_cast<uint64_t>(i);
  if (i < 0) {
    *buffer++ = '-';
    u = 0 - u;
  }
  return FastIntToBuffer(u, buffer);
}

// ---------------------------------------------------------------------------------------------
// SixDigitsToBuffer

namespace {

// A positive number man * 2^exp2 whose mantissa has its top bit set (a normalised 128-bit
// binary float). Two of them compare exactly by exponent, then mantissa.
struct Wide {
  uint128 man;
  int exp2;
};

inline int BitWidth128(uint128 v) {
  uint64_t hi = Uint128High64(v);
  if (hi != 0) return 128 - __builtin_clzll(hi);
  uint64_t lo = Uint128Low64(v);
  return lo == 0 ? 0 : 64 - __builtin_clzll(lo);
}

// Multiplies by a 32-bit factor keeping the top 128 bits of the product.
inline void MultiplyKeepTop(Wide& w, uint32_t factor) {
  uint128 lo_part = static_cast<uint128>(Uint128Low64(w.man)) * factor;   // < 2^96
  uint128 hi_part = static_cast<uint128>(Uint128High64(w.man)) * factor;  // weight 2^64
  uint128 top = hi_part + (lo_part >> 64);  // the product shifted right by 64, < 2^97
  uint64_t bottom = Uint128Low64(lo_part);
  int excess = BitWidth128(top) - 64;
  if (excess <= 0) {
    w.man = (top << 64) | bottom;
  } else {
    w.man = (top << (64 - excess)) | (bottom >> excess);
    w.exp2 += excess;
  }
}

constexpr uint32_t kFiveToThe13th = 1220703125;
constexpr uint32_t kPowersOfFive[13] = {1,      5,       25,       125,       625,
                                        3125,   15625,   78125,    390625,    1953125,
                                        9765625, 48828125, 244140625};

// num * 5^n * 2^exp2, normalised. Low bits beyond 128 are dropped; an exact tie never needs
// them (a product that equals a six-digit edge has few significant bits).
Wide PowFive(uint64_t num, int n, int exp2) {
  Wide w{static_cast<uint128>(num) << 64, exp2 - 64};
  while (n >= 13) {
    MultiplyKeepTop(w, kFiveToThe13th);
    n -= 13;
  }
  MultiplyKeepTop(w, kPowersOfFive[n]);
  int shift = 128 - BitWidth128(w.man);
  w.man <<= shift;
  w.exp2 -= shift;
  return w;
}

inline int CompareWide(const Wide& a, const Wide& b) {
  if (a.exp2 != b.exp2) return a.exp2 < b.exp2 ? -1 : 1;
  if (a.man != b.man) return a.man < b.man ? -1 : 1;
  return 0;
}

constexpr double kTwoTo16 = 65536.0;
constexpr uint64_t kHalfOf16Bits = 32768;

// Scales d (positive, finite) into [99999.5, 999999.5) by powers of ten; *exp receives the
// decimal exponent of its first digit.
double ScaleToSixDigits(double d, int* exp) {
  int e = 5;
  if (d >= 999999.5) {
    if (d >= 1e261) e += 256, d *= 1e-256;
    if (d >= 1e133) e += 128, d *= 1e-128;
    if (d >= 1e69) e += 64, d *= 1e-64;
    if (d >= 1e37) e += 32, d *= 1e-32;
    if (d >= 1e21) e += 16, d *= 1e-16;
    if (d >= 1e13) e += 8, d *= 1e-8;
    if (d >= 1e9) e += 4, d *= 1e-4;
    if (d >= 1e7) e += 2, d *= 1e-2;
    if (d >= 1e6) e += 1, d *= 1e-1;
  } else {
    if (d < 1e-250) e -= 256, d *= 1e256;
    if (d < 1e-122) e -= 128, d *= 1e128;
    if (d < 1e-58) e -= 64, d *= 1e64;
    if (d < 1e-26) e -= 32, d *= 1e32;
    if (d < 1e-10) e -= 16, d *= 1e16;
    if (d < 1e-2) e -= 8, d *= 1e8;
    if (d < 1e2) e -= 4, d *= 1e4;
    if (d < 1e4) e -= 2, d *= 1e2;
    if (d < 1e5) e -= 1, d *= 1e1;
  }
  *exp = e;
  return d;
}

// Rounds the exact value (whose scaled form `scaled` lies within 2^-16 of q + 1/2) to six
// digits, ties to even.
uint32_t RoundNearHalf(double value, int exp, uint32_t q) {
  int value_exp2;
  double m = std::frexp(value, &value_exp2);  // m in [0.5, 1)
  uint64_t mantissa = static_cast<uint64_t>(m * 0x1p63) << 1;  // m * 2^64
  // The edge (q + 1/2) * 10^(exp-5) = (2q+1) * 5^(exp-5) * 2^(exp-6); for exp < 6 both sides
  // are multiplied by 5^(5-exp) instead of dividing the edge.
  Wide edge, val;
  if (exp >= 6) {
    edge = PowFive(2 * uint64_t{q} + 1, exp - 5, exp - 6);
    val = PowFive(mantissa, 0, value_exp2 - 64);
  } else {
    edge = PowFive(2 * uint64_t{q} + 1, 0, exp - 6);
    val = PowFive(mantissa, 5 - exp, value_exp2 - 64);
  }
  int cmp = CompareWide(val, edge);
  if (cmp > 0) return q + 1;
  if (cmp == 0) return q + (q & 1);
  return q;
}

}  // namespace

size_t SixDigitsToBuffer(double d, char* const buffer) {
  char* out = buffer;
  if (std::isnan(d)) {
    std::memcpy(out, "nan", 4);
    return 3;
  }
  if (d == 0) {
    if (std::signbit(d)) *out++ = '-';
    *out++ = '0';
    *out = '\0';
    return static_cast<size_t>(out - buffer);
  }
  if (d < 0) {
    *out++ = '-';
    d = -d;
  }
  if (d > DBL_MAX) {
    std::memcpy(out, "inf", 4);
    return static_cast<size_t>(out + 3 - buffer);
  }

  int exp;
  double scaled = ScaleToSixDigits(d, &exp);
  uint64_t fixed = static_cast<uint64_t>(scaled * kTwoTo16);  // 16 fraction bits
  uint64_t frac = fixed % 65536;
  uint32_t q;
  if (frac == kHalfOf16Bits - 1 || frac == kHalfOf16Bits) {
    // Too close to a rounding edge for the scaled double to decide.
    q = RoundNearHalf(d, exp, static_cast<uint32_t>(fixed / 65536));
  } else {
    q = static_cast<uint32_t>((fixed + kHalfOf16Bits) / 65536);
  }
  if (q == 1000000) {
    q = 100000;
    exp += 1;
  }

  char digits[6];
  PutTwoDigits(q / 10000, digits);
  PutTwoDigits(q / 100 % 100, digits + 2);
  PutTwoDigits(q % 100, digits + 4);
  int ndigits = 6;  // significant digits, trailing zeros dropped below where the form allows
  while (ndigits > 1 && digits[ndigits - 1] == '0') --ndigits;

  if (exp == 5) {
    std::memcpy(out, digits, 6);
    out += 6;
  } else if (exp >= 0 && exp <= 4) {
    std::memcpy(out, digits, exp + 1);
    out += exp + 1;
    if (ndigits > exp + 1) {
      *out++ = '.';
      std::memcpy(out, digits + exp + 1, ndigits - (exp + 1));
      out += ndigits - (exp + 1);
    }
  } else if (exp >= -4 && exp <= -1) {
    *out++ = '0';
    *out++ = '.';
    for (int i = 0; i < -exp - 1; ++i) *out++ = '0';
    std::memcpy(out, digits, ndigits);
    out += ndigits;
  } else {
    *out++ = digits[0];
    if (ndigits > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, ndigits - 1);
      out += ndigits - 1;
    }
    *out++ = 'e';
    int mag = exp;
    if (exp > 0) {
      *out++ = '+';
    } else {
      *out++ = '-';
      mag = -exp;
    }
    if (mag > 99) {
      *out++ = static_cast<char>('0' + mag / 100);
      mag %= 100;
    }
    PutTwoDigits(static_cast<uint32_t>(mag), out);
    out += 2;
  }
  *out = '\0';
  return static_cast<size_t>(out - buffer);
}

}  // namespace numbers_internal
}  // namespace core
