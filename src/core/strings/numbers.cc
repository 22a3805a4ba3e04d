#include "core/strings/numbers.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/base/attributes.h"
#include "core/base/internal/raw_logging.h"
#include "core/strings/ascii.h"
#include "core/strings/charconv.h"
#include "core/strings/match.h"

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

// ---------------------------------------------------------------------------------------------
// RoundTripFloatToBuffer

namespace {

constexpr double kFloatMax = 3.4028234663852886e38;
// Taken off the interval's upper end so that the integer below it lies strictly inside.
constexpr double kStrictlyBelow = 0x1p-10;

struct ExpRow {
  double threshold;  // the float nearest to 10^exponent, as a double
  double scale;      // 10^(10 - exponent): brings the row's values into [1e10, 1e11)
  char suffix[4];
};

constexpr int kPosExpRows = 32;  // exponents 8 .. 39
constexpr int kNegExpRows = 42;  // exponents -45 .. -4

// Row k of pos_exp_table covers exponent 8 + k, row k of neg_exp_table exponent -45 + k. Each
// threshold is the float nearest to the power of ten (the compiler rounds a float literal
// correctly; 10^39 rounds past the largest float to infinity).
constexpr double kFloatOverflow = HUGE_VAL;
constexpr ExpRow pos_exp_table[kPosExpRows] = {
    {1e8f, 1e2, {'e', '+', '0', '8'}},
    {1e9f, 1e1, {'e', '+', '0', '9'}},
    {1e10f, 1e0, {'e', '+', '1', '0'}},
    {1e11f, 1e-1, {'e', '+', '1', '1'}},
    {1e12f, 1e-2, {'e', '+', '1', '2'}},
    {1e13f, 1e-3, {'e', '+', '1', '3'}},
    {1e14f, 1e-4, {'e', '+', '1', '4'}},
    {1e15f, 1e-5, {'e', '+', '1', '5'}},
    {1e16f, 1e-6, {'e', '+', '1', '6'}},
    {1e17f, 1e-7, {'e', '+', '1', '7'}},
    {1e18f, 1e-8, {'e', '+', '1', '8'}},
    {1e19f, 1e-9, {'e', '+', '1', '9'}},
    {1e20f, 1e-10, {'e', '+', '2', '0'}},
    {1e21f, 1e-11, {'e', '+', '2', '1'}},
    {1e22f, 1e-12, {'e', '+', '2', '2'}},
    {1e23f, 1e-13, {'e', '+', '2', '3'}},
    {1e24f, 1e-14, {'e', '+', '2', '4'}},
    {1e25f, 1e-15, {'e', '+', '2', '5'}},
    {1e26f, 1e-16, {'e', '+', '2', '6'}},
    {1e27f, 1e-17, {'e', '+', '2', '7'}},
    {1e28f, 1e-18, {'e', '+', '2', '8'}},
    {1e29f, 1e-19, {'e', '+', '2', '9'}},
    {1e30f, 1e-20, {'e', '+', '3', '0'}},
    {1e31f, 1e-21, {'e', '+', '3', '1'}},
    {1e32f, 1e-22, {'e', '+', '3', '2'}},
    {1e33f, 1e-23, {'e', '+', '3', '3'}},
    {1e34f, 1e-24, {'e', '+', '3', '4'}},
    {1e35f, 1e-25, {'e', '+', '3', '5'}},
    {1e36f, 1e-26, {'e', '+', '3', '6'}},
    {1e37f, 1e-27, {'e', '+', '3', '7'}},
    {1e38f, 1e-28, {'e', '+', '3', '8'}},
    {kFloatOverflow, 1e-29, {'e', '+', '3', '9'}},
};
constexpr ExpRow neg_exp_table[kNegExpRows] = {
    {1e-45f, 1e55, {'e', '-', '4', '5'}},
    {1e-44f, 1e54, {'e', '-', '4', '4'}},
    {1e-43f, 1e53, {'e', '-', '4', '3'}},
    {1e-42f, 1e52, {'e', '-', '4', '2'}},
    {1e-41f, 1e51, {'e', '-', '4', '1'}},
    {1e-40f, 1e50, {'e', '-', '4', '0'}},
    {1e-39f, 1e49, {'e', '-', '3', '9'}},
    {1e-38f, 1e48, {'e', '-', '3', '8'}},
    {1e-37f, 1e47, {'e', '-', '3', '7'}},
    {1e-36f, 1e46, {'e', '-', '3', '6'}},
    {1e-35f, 1e45, {'e', '-', '3', '5'}},
    {1e-34f, 1e44, {'e', '-', '3', '4'}},
    {1e-33f, 1e43, {'e', '-', '3', '3'}},
    {1e-32f, 1e42, {'e', '-', '3', '2'}},
    {1e-31f, 1e41, {'e', '-', '3', '1'}},
    {1e-30f, 1e40, {'e', '-', '3', '0'}},
    {1e-29f, 1e39, {'e', '-', '2', '9'}},
    {1e-28f, 1e38, {'e', '-', '2', '8'}},
    {1e-27f, 1e37, {'e', '-', '2', '7'}},
    {1e-26f, 1e36, {'e', '-', '2', '6'}},
    {1e-25f, 1e35, {'e', '-', '2', '5'}},
    {1e-24f, 1e34, {'e', '-', '2', '4'}},
    {1e-23f, 1e33, {'e', '-', '2', '3'}},
    {1e-22f, 1e32, {'e', '-', '2', '2'}},
    {1e-21f, 1e31, {'e', '-', '2', '1'}},
    {1e-20f, 1e30, {'e', '-', '2', '0'}},
    {1e-19f, 1e29, {'e', '-', '1', '9'}},
    {1e-18f, 1e28, {'e', '-', '1', '8'}},
    {1e-17f, 1e27, {'e', '-', '1', '7'}},
    {1e-16f, 1e26, {'e', '-', '1', '6'}},
    {1e-15f, 1e25, {'e', '-', '1', '5'}},
    {1e-14f, 1e24, {'e', '-', '1', '4'}},
    {1e-13f, 1e23, {'e', '-', '1', '3'}},
    {1e-12f, 1e22, {'e', '-', '1', '2'}},
    {1e-11f, 1e21, {'e', '-', '1', '1'}},
    {1e-10f, 1e20, {'e', '-', '1', '0'}},
    {1e-9f, 1e19, {'e', '-', '0', '9'}},
    {1e-8f, 1e18, {'e', '-', '0', '8'}},
    {1e-7f, 1e17, {'e', '-', '0', '7'}},
    {1e-6f, 1e16, {'e', '-', '0', '6'}},
    {1e-5f, 1e15, {'e', '-', '0', '5'}},
    {1e-4f, 1e14, {'e', '-', '0', '4'}},
};

// Writes the fewest digits of a number in (lo, hi), both in [1e10, 1e11) scale, that identify
// it, then a NUL; returns the address of the NUL. Digits are compared two at a time; where the
// bounds first differ the text ends with the rounded midpoint.
char* OutputNecessaryDigits(double lo, double hi, char* out) {
  uint64_t upper = static_cast<uint64_t>(hi - kStrictlyBelow);
  uint64_t lower = static_cast<uint64_t>(lo + (hi - static_cast<double>(upper)));
  constexpr uint64_t kUnits[] = {1000000000, 10000000, 100000, 1000, 10};
  for (uint64_t u : kUnits) {
    uint32_t pair = static_cast<uint32_t>(lower / u);
    PutTwoDigits(pair, out);
    const bool last_level = u == 10;
    if (upper - uint64_t{pair} * u >= u || last_level) {
      const uint32_t upper_pair = static_cast<uint32_t>(upper / u);
      if (pair / 10 == upper_pair / 10) {
        PutTwoDigits(static_cast<uint32_t>((lower + upper + u) / (2 * u)), out);
        out += 2;
      } else {
        *out++ = static_cast<char>('0' + (lower + upper + 10 * u) / (20 * u));
      }
      *out = '\0';
      return out;
    }
    out += 2;
    lower -= uint64_t{pair} * u;
    upper -= uint64_t{pair} * u;
  }
  return out;  // not reached: the last level always decides
}

}  // namespace

char* RoundTripFloatToBuffer(float f, char* buffer) {
  char* out = buffer;
  if (std::isnan(f)) {
    std::memcpy(out, "nan", 4);
    return buffer;
  }
  if (f == 0) {
    if (std::signbit(f)) *out++ = '-';
    std::memcpy(out, "0", 2);
    return buffer;
  }
  if (f < 0) {
    *out++ = '-';
    f = -f;
  }
  if (f > kFloatMax) {
    std::memcpy(out, "inf", 4);
    return buffer;
  }

  // Every decimal strictly inside (lo, hi) reads back as f.
  const float pred = std::nextafterf(f, 0);
  const double lo = (static_cast<double>(f) + static_cast<double>(pred)) * 0.5;
  const double hi = static_cast<double>(f) - lo + static_cast<double>(f);

  if (f < 1.0f && f >= 1e-4f) {
    *out++ = '0';
    *out++ = '.';
    double scale = 1e11;
    if (f < 0.1f) {
      *out++ = '0';
      scale = 1e12;
      if (f < 0.01f) {
        *out++ = '0';
        scale = 1e13;
        if (f < 0.001f) {
          *out++ = '0';
          scale = 1e14;
        }
      }
    }
    OutputNecessaryDigits(lo * scale, hi * scale, out);
    return buffer;
  }
  if (f >= 1.0f && f < 1e8f) {
    const int i = static_cast<int>(f);
    out = FastIntToBuffer(i, out);
    if (lo < i && i < hi) return buffer;
    *out++ = '.';
    OutputNecessaryDigits((lo - i) * 1e11, (hi - i) * 1e11, out);
    return buffer;
  }

  // Scientific form: the row whose threshold is the largest one not above f.
  const ExpRow* table = f >= 1e8f ? pos_exp_table : neg_exp_table;
  const int rows = f >= 1e8f ? kPosExpRows : kNegExpRows;
  const double fd = f;
  int first = 0, count = rows;  // bisect for the first threshold >= f
  while (count > 0) {
    int half = count / 2;
    if (table[first + half].threshold < fd) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  if (first == rows || table[first].threshold > fd) --first;
  const ExpRow& row = table[first];
  // Digits go one place to the right; the first then moves left to make room for the point.
  char* end = OutputNecessaryDigits(lo * row.scale, hi * row.scale, out + 1);
  out[0] = out[1];
  if (end - out == 2) {
    end = out + 1;  // a single digit takes no point
  } else {
    out[1] = '.';
  }
  std::memcpy(end, row.suffix, 4);
  end[4] = '\0';
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// Integer parsers

namespace {

// Trims whitespace, reads the sign and settles the base. On success `text` holds the digits.
bool ParseSignAndBase(string_view* text, int* base, bool* negative) {
  if (text->data() == nullptr) return false;
  string_view s = StripAsciiWhitespace(*text);
  if (s.empty()) return false;
  *negative = false;
  if (s[0] == '-' || s[0] == '+') {
    *negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  const bool hex_prefix = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (*base == 0) {
    if (hex_prefix) {
      s.remove_prefix(2);
      if (s.empty()) return false;
      *base = 16;
    } else if (s[0] == '0') {
      s.remove_prefix(1);  // "0" alone is then an empty octal number: zero
      *base = 8;
    } else {
      *base = 10;
    }
  } else if (*base == 16) {
    if (hex_prefix) {
      s.remove_prefix(2);
      if (s.empty()) return false;
    }
  } else if (*base < 2 || *base > 36) {
    return false;
  }
  *text = s;
  return true;
}

template <typename T>
bool ParsePositive(string_view text, int base, T* value_p) {
  T value = 0;
  const T vmax = LookupTables<T>::kMaxValue;
  const T vmax_over_base = LookupTables<T>::kVmaxOverBase[base];
  const T base_t = static_cast<T>(base);
  for (char c : text) {
    const int digit = kAsciiToInt[static_cast<unsigned char>(c)];
    if (digit >= base) {
      *value_p = value;
      return false;
    }
    if (value > vmax_over_base) {
      *value_p = vmax;
      return false;
    }
    value *= base_t;
    if (value > vmax - digit) {
      *value_p = vmax;
      return false;
    }
    value += static_cast<T>(digit);
  }
  *value_p = value;
  return true;
}

// Accumulates downward so that the minimum, whose magnitude has no positive counterpart,
// parses too. Division truncates toward zero, so vmin / base never needs adjusting.
template <typename T>
bool ParseNegative(string_view text, int base, T* value_p) {
  T value = 0;
  const T vmin = LookupTables<T>::kMinValue;
  const T vmin_over_base = LookupTables<T>::kVminOverBase[base];
  const T base_t = static_cast<T>(base);
  for (char c : text) {
    const int digit = kAsciiToInt[static_cast<unsigned char>(c)];
    if (digit >= base) {
      *value_p = value;
      return false;
    }
    if (value < vmin_over_base) {
      *value_p = vmin;
      return false;
    }
    value *= base_t;
    if (value < vmin + digit) {
      *value_p = vmin;
      return false;
    }
    value -= static_cast<T>(digit);
  }
  *value_p = value;
  return true;
}

template <typename T>
bool ParseSigned(string_view text, T* value, int base) {
  *value = 0;
  bool negative;
  if (!ParseSignAndBase(&text, &base, &negative)) return false;
  return negative ? ParseNegative(text, base, value) : ParsePositive(text, base, value);
}

template <typename T>
bool ParseUnsigned(string_view text, T* value, int base) {
  *value = 0;
  bool negative;
  if (!ParseSignAndBase(&text, &base, &negative)) return false;
  if (negative) return false;  // even "-0"
  return ParsePositive(text, base, value);
}

}  // namespace

bool safe_strto32_base(string_view text, int32_t* value, int base) {
  return ParseSigned(text, value, base);
}
bool safe_strto64_base(string_view text, int64_t* value, int base) {
  return ParseSigned(text, value, base);
}
bool safe_strto128_base(string_view text, int128* value, int base) {
  return ParseSigned(text, value, base);
}
bool safe_strtou32_base(string_view text, uint32_t* value, int base) {
  return ParseUnsigned(text, value, base);
}
bool safe_strtou64_base(string_view text, uint64_t* value, int base) {
  return ParseUnsigned(text, value, base);
}

}  // namespace numbers_internal

// ---------------------------------------------------------------------------------------------
// Whole-string parsers

bool SimpleAtod(string_view str, double* out) {
  *out = 0.0;
  str = StripAsciiWhitespace(str);
  // from_chars takes no '+'; one is allowed here, but not in front of a '-'.
  if (!str.empty() && str[0] == '+') {
    str.remove_prefix(1);
    if (!str.empty() && str[0] == '-') return false;
  }
  const char* const end = str.data() + str.size();
  double value = 0.0;
  from_chars_result result = from_chars(str.data(), end, value, chars_format::general);
  if (result.ec == std::errc::invalid_argument || result.ptr != end) return false;
  if (result.ec == std::errc::result_out_of_range) {
    // The parser stores the largest finite value; a too-large magnitude is an infinity here.
    if (value > 1.0) value = HUGE_VAL;
    if (value < -1.0) value = -HUGE_VAL;
  }
  *out = value;
  return true;
}

bool SimpleAtob(string_view str, bool* out) {
  RAW_CHECK(out != nullptr, "Output pointer must not be nullptr.");
  static constexpr string_view kTrue[] = {"true", "t", "yes", "y", "1"};
  static constexpr string_view kFalse[] = {"false", "f", "no", "n", "0"};
  for (string_view word : kTrue) {
    if (EqualsIgnoreCase(str, word)) {
      *out = true;
      return true;
    }
  }
  for (string_view word : kFalse) {
    if (EqualsIgnoreCase(str, word)) {
      *out = false;
      return true;
    }
  }
  return false;
}

}  // namespace core
