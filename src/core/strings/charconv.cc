#include "core/strings/charconv.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/base/attributes.h"
#include "core/numeric/int128.h"
#include "core/strings/internal/charconv_bigint.h"
#include "core/strings/internal/charconv_parse.h"
#include "core/strings/internal/charconv_pow10.h"

// Decimal text is converted in up to three steps. The Eisel-Lemire fast path multiplies the
// 64-bit mantissa by a 128-bit power of ten and settles almost every input. When it cannot be
// sure (near a rounding edge, subnormal results, mantissas with more than 19 digits), a second
// path rounds a 128-bit estimate whose error bound is known; only when the estimate lies within
// that bound of a rounding edge does a big-integer comparison with the exact decimal value
// decide. Hexadecimal text is exact in binary and needs only the rounding.

namespace core {
namespace {

using strings_internal::BigUnsigned;
using strings_internal::FloatType;
using strings_internal::ParsedFloat;

constexpr int kDoubleMantissaBits = 53;
// The smallest binary exponent of a 53-bit integer mantissa (subnormals use it).
constexpr int kDoubleMinExponent = -1074;
// The largest binary exponent of a 53-bit integer mantissa: (2^53 - 1) * 2^971 is DBL_MAX.
constexpr int kDoubleMaxExponent = 971;
// Biased exponent = binary exponent of the integer mantissa + kDoubleExponentBias.
constexpr int kDoubleExponentBias = 1075;
constexpr uint64_t kDoubleHiddenBit = uint64_t{1} << 52;
constexpr uint64_t kDoubleFractionMask = kDoubleHiddenBit - 1;
// Digits of an inexact decimal mantissa kept, and of an exactly read one whose power of ten is
// inexact: the 128-bit product's error stays below two units of the last bit kept.
constexpr int kTruncatedMantissaBits = 58;
constexpr int kInexactPowerBits = 63;
constexpr int kNanPayloadBufferSize = 128;
// A truncated mantissa below this bound can be bracketed by m and m + 1 without overflow.
constexpr uint64_t kMaxMantissaForBracket = ~uint64_t{0};

inline int BitWidth(uint128 v) {
  uint64_t hi = Uint128High64(v);
  if (hi != 0) return 128 - __builtin_clzll(hi);
  uint64_t lo = Uint128Low64(v);
  return lo == 0 ? 0 : 64 - __builtin_clzll(lo);
}

inline double FromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof(d));
  return d;
}

// A double before packing: mantissa * 2^exponent with mantissa below 2^53, or a range error.
struct CalculatedFloat {
  uint64_t mantissa = 0;
  int exponent = 0;
  std::errc ec = std::errc();
};

CalculatedFloat Overflow() { return {0, 0, std::errc::result_out_of_range}; }
CalculatedFloat Underflow() { return {0, kDoubleMinExponent, std::errc::result_out_of_range}; }

// Stores a CalculatedFloat, or the signed largest finite value / signed zero for range errors.
void EncodeResult(const CalculatedFloat& calculated, bool negative, from_chars_result* result,
                  double* value) {
  uint64_t bits;
  if (calculated.ec == std::errc::result_out_of_range) {
    result->ec = calculated.ec;
    bits = calculated.exponent == kDoubleMinExponent ? 0 : 0x7fefffffffffffffu;  // 0 / DBL_MAX
  } else if (calculated.mantissa < kDoubleHiddenBit) {
    bits = calculated.mantissa;  // subnormal; the exponent is the minimum
  } else {
    bits = (static_cast<uint64_t>(calculated.exponent + kDoubleExponentBias) << 52) |
           (calculated.mantissa & kDoubleFractionMask);
  }
  if (negative) bits |= uint64_t{1} << 63;
  *value = FromBits(bits);
}

// Shifts `value` right by `shift` bits rounding to nearest. A shift of zero or less shifts left
// and keeps exactness. `input_exact` false means the true value lies a little (less than two
// units of the last input bit) above `value`. *output_exact is set false only when that
// uncertainty straddles the half-way point, leaving the direction to the caller.
uint64_t ShiftRightAndRound(uint128 value, int shift, bool input_exact, bool* output_exact) {
  *output_exact = true;
  if (shift <= 0) {
    *output_exact = input_exact;
    return static_cast<uint64_t>(value << -shift);
  }
  if (shift >= 128) return 0;
  const uint128 mask = (uint128{1} << shift) - 1;
  const uint128 halfway = uint128{1} << (shift - 1);
  const uint128 dropped = value & mask;
  uint64_t kept = static_cast<uint64_t>(value >> shift);
  if (dropped > halfway) return kept + 1;
  if (dropped == halfway) {
    // Exactly half: ties to even, or up when the true value lies above the estimate.
    if ((kept & 1) != 0 || !input_exact) ++kept;
    return kept;
  }
  if (!input_exact && dropped == halfway - 1) *output_exact = false;
  return kept;
}

// Packs a rounded mantissa and exponent, carrying a mantissa of 2^53 into the exponent.
CalculatedFloat FromRounded(uint64_t mantissa, int exponent) {
  if (mantissa == uint64_t{1} << kDoubleMantissaBits) {
    mantissa >>= 1;
    exponent += 1;
  }
  if (exponent > kDoubleMaxExponent) return Overflow();
  if (mantissa == 0) return Underflow();
  return {mantissa, exponent, std::errc()};
}

// Whether the exact decimal value of `parsed` lies above the point half-way between
// guess_mantissa * 2^guess_exponent and the next double up (ties go to the even mantissa).
bool MustRoundUp(uint64_t guess_mantissa, int guess_exponent, const ParsedFloat& parsed) {
  using Big = BigUnsigned<strings_internal::kBigUnsignedWords>;
  Big exact;
  const int exact_exponent =
      exact.ReadFloatMantissa(parsed, strings_internal::kMaxSignificantDigits);
  // The half-way point: (2g + 1) * 2^(x - 1).
  const uint64_t halfway_mantissa = 2 * guess_mantissa + 1;
  const int halfway_exponent = guess_exponent - 1;

  // exact * 10^d against halfway_mantissa * 2^x': move the powers of five to the side with
  // the positive exponent, then balance the powers of two.
  Big& lhs = exact;
  Big rhs;
  if (exact_exponent >= 0) {
    lhs.MultiplyByFiveToTheNth(exact_exponent);
    rhs = Big(halfway_mantissa);
  } else {
    rhs = Big::FiveToTheNth(-exact_exponent);
    rhs.MultiplyBy(halfway_mantissa);
  }
  if (exact_exponent > halfway_exponent) {
    lhs.ShiftLeft(exact_exponent - halfway_exponent);
  } else {
    rhs.ShiftLeft(halfway_exponent - exact_exponent);
  }
  int comparison = strings_internal::Compare(lhs, rhs);
  if (comparison < 0) return false;
  if (comparison > 0) return true;
  return (guess_mantissa & 1) != 0;
}

// The Eisel-Lemire fast path for an exactly parsed decimal mantissa. Returns false when it
// cannot be sure of the rounding (or the result is subnormal) and the slow path must decide.
inline CORE_ATTRIBUTE_ALWAYS_INLINE bool EiselLemire(const ParsedFloat& input, bool negative,
                                                    double* value, std::errc* ec) {
  using strings_internal::kMaxPower10;
  using strings_internal::kMinPower10;
  const int exp10 = input.exponent;
  if (exp10 < kMinPower10) {
    *value = negative ? -0.0 : 0.0;
    *ec = std::errc::result_out_of_range;
    return true;
  }
  if (exp10 > kMaxPower10) {
    *value = negative ? -DBL_MAX : DBL_MAX;
    *ec = std::errc::result_out_of_range;
    return true;
  }
  uint64_t man = input.mantissa;
  const int clz = __builtin_clzll(man);
  man <<= clz;
  // Unsigned on purpose: a subnormal result wraps to a huge value and fails the final check.
  uint64_t ret_exp2 = static_cast<uint64_t>(((217706 * exp10) >> 16) + 64 + 1023 - clz);

  uint128 x = static_cast<uint128>(man) * strings_internal::Power10Mantissa(exp10);
  uint64_t x_hi = Uint128High64(x);
  uint64_t x_lo = Uint128Low64(x);
  constexpr uint64_t kLow9Bits = 0x1FF;
  // The truncated power's error could still carry into the bits that decide the rounding:
  // bring in the next 64 bits of the power of ten.
  if ((x_hi & kLow9Bits) == kLow9Bits && x_lo + man < x_lo) {
    uint128 y = static_cast<uint128>(man) * strings_internal::Power10MantissaLow(exp10);
    uint64_t y_hi = Uint128High64(y);
    uint64_t y_lo = Uint128Low64(y);
    uint128 merged = MakeUint128(x_hi, x_lo) + y_hi;
    x_hi = Uint128High64(merged);
    x_lo = Uint128Low64(merged);
    if ((x_hi & kLow9Bits) == kLow9Bits && x_lo + 1 == 0 && y_lo + man < y_lo) return false;
  }
  const uint64_t msb = x_hi >> 63;
  uint64_t ret_man = x_hi >> (msb + 9);
  ret_exp2 -= 1 ^ msb;
  // Exactly half-way between two doubles as far as these bits tell: let the slow path decide.
  if (x_lo == 0 && (x_hi & kLow9Bits) == 0 && (ret_man & 3) == 1) return false;
  ret_man += ret_man & 1;
  ret_man >>= 1;
  if ((ret_man >> kDoubleMantissaBits) > 0) ret_exp2 += 1;
  if (ret_exp2 - 1 >= 0x7FF - 1) return false;  // subnormal or infinite
  uint64_t bits = (ret_exp2 << 52) | (ret_man & kDoubleFractionMask);
  if (negative) bits |= uint64_t{1} << 63;
  *value = FromBits(bits);
  return true;
}

CalculatedFloat CalculateFromParsedDecimal(const ParsedFloat& parsed) {
  using strings_internal::kMaxPower10;
  using strings_internal::kMinPower10;
  if (parsed.exponent < kMinPower10) return Underflow();
  if (parsed.exponent > kMaxPower10) return Overflow();

  uint128 wide = static_cast<uint128>(parsed.mantissa) *
                 strings_internal::Power10Mantissa(parsed.exponent);
  int exponent = strings_internal::Power10Exponent(parsed.exponent);
  bool wide_exact = true;
  int keep_bits = 0;
  if (parsed.subrange_begin != nullptr) {
    keep_bits = kTruncatedMantissaBits;
  } else if (!strings_internal::Power10Exact(parsed.exponent)) {
    keep_bits = kInexactPowerBits;
  }
  if (keep_bits != 0) {
    // Keep only the bits the error bound vouches for; the rest is noise.
    wide_exact = false;
    int drop = BitWidth(wide) - keep_bits;
    if (drop > 0) {
      wide >>= drop;
      exponent += drop;
    }
  }
  const int width = BitWidth(wide);
  int shift = width - kDoubleMantissaBits;
  if (kDoubleMinExponent - exponent > shift) shift = kDoubleMinExponent - exponent;
  exponent += shift;
  bool result_exact;
  uint64_t mantissa = ShiftRightAndRound(wide, shift, wide_exact, &result_exact);
  if (!result_exact && MustRoundUp(mantissa, exponent, parsed)) mantissa += 1;
  return FromRounded(mantissa, exponent);
}

CalculatedFloat CalculateFromParsedHexadecimal(const ParsedFloat& parsed) {
  const int width = BitWidth(parsed.mantissa);
  int exponent = parsed.exponent;
  int shift = width - kDoubleMantissaBits;
  // The sticky bit keeps exactness meaningful: dropped hex digits never make a false tie.
  if (kDoubleMinExponent - exponent > shift) shift = kDoubleMinExponent - exponent;
  exponent += shift;
  bool unused;
  uint64_t mantissa = ShiftRightAndRound(parsed.mantissa, shift, true, &unused);
  return FromRounded(mantissa, exponent);
}

// Infinity, NaN and zero; false for ordinary numbers.
bool HandleEdgeCase(const ParsedFloat& input, bool negative, double* value) {
  if (input.type == FloatType::kNan) {
    char payload[kNanPayloadBufferSize];
    size_t n = 0;
    if (input.subrange_begin != nullptr) {
      n = static_cast<size_t>(input.subrange_end - input.subrange_begin);
      if (n > sizeof(payload) - 1) n = sizeof(payload) - 1;
      std::memcpy(payload, input.subrange_begin, n);
    }
    payload[n] = '\0';
    // The compiler treats nan() as reading no memory and would drop the stores above.
    asm volatile("" : : "r"(payload) : "memory");
    double nan = std::nan(payload);
    *value = negative ? -nan : nan;
    return true;
  }
  if (input.type == FloatType::kInfinity) {
    *value = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (input.mantissa == 0) {
    *value = negative ? -0.0 : 0.0;
    return true;
  }
  return false;
}

}  // namespace

from_chars_result from_chars(const char* first, const char* last, double& value,
                             chars_format fmt) {
  from_chars_result result{first, std::errc()};
  const char* p = first;
  bool negative = false;
  if (p < last && *p == '-') {
    negative = true;
    ++p;
  }
  const bool hex_format = (fmt & chars_format::hex) == chars_format::hex;

  if (!hex_format && last - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    // A scientific-only caller asked for an exponent, which a "0x" number never is.
    ParsedFloat hex = strings_internal::ParseFloat<16>(p + 2, last, fmt);
    if (fmt == chars_format::scientific || hex.end == nullptr ||
        hex.type != FloatType::kNumber) {
      // What matched is the number zero written as the lone '0'.
      if (fmt == chars_format::scientific) {
        result.ec = std::errc::invalid_argument;
      } else {
        result.ptr = p + 1;
        value = negative ? -0.0 : 0.0;
      }
      return result;
    }
    result.ptr = hex.end;
    if (HandleEdgeCase(hex, negative, &value)) return result;
    EncodeResult(CalculateFromParsedHexadecimal(hex), negative, &result, &value);
    return result;
  }

  ParsedFloat parsed = hex_format ? strings_internal::ParseFloat<16>(p, last, fmt)
                                  : strings_internal::ParseFloat<10>(p, last, fmt);
  if (parsed.end == nullptr) {
    result.ec = std::errc::invalid_argument;
    return result;
  }
  result.ptr = parsed.end;
  // Infinity, NaN and zero are rare: one test keeps them off the common path.
  if ((parsed.type != FloatType::kNumber || parsed.mantissa == 0) &&
      HandleEdgeCase(parsed, negative, &value)) {
    return result;
  }
  if (hex_format) {
    EncodeResult(CalculateFromParsedHexadecimal(parsed), negative, &result, &value);
    return result;
  }
  if (parsed.subrange_begin == nullptr) {
    if (EiselLemire(parsed, negative, &value, &result.ec)) return result;
  } else if (parsed.mantissa < kMaxMantissaForBracket) {
    // The digits left out put the exact value strictly between m * 10^e and (m + 1) * 10^e.
    // Rounding is monotonic: when both ends round to the same double, so does everything
    // between them.
    ParsedFloat upper = parsed;
    upper.mantissa += 1;
    double low_value, high_value;
    std::errc low_ec = std::errc(), high_ec = std::errc();
    if (EiselLemire(parsed, negative, &low_value, &low_ec) &&
        EiselLemire(upper, negative, &high_value, &high_ec) &&
        std::memcmp(&low_value, &high_value, sizeof(double)) == 0 && low_ec == high_ec) {
      value = low_value;
      result.ec = low_ec;
      return result;
    }
  }
  EncodeResult(CalculateFromParsedDecimal(parsed), negative, &result, &value);
  return result;
}

}  // namespace core
