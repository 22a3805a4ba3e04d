// The lexical half of float parsing: splits decimal or hexadecimal text into a mantissa and an
// exponent without rounding anything, so that the conversion can decide the rounding exactly.
#ifndef CORE_STRINGS_INTERNAL_CHARCONV_PARSE_H_
#define CORE_STRINGS_INTERNAL_CHARCONV_PARSE_H_

#include <cstdint>

#include "core/strings/charconv.h"

namespace core {
namespace strings_internal {

// Mantissa digits kept in the 64-bit mantissa; later digits only move the exponent.
inline constexpr int kDecimalMantissaDigitsMax = 19;
inline constexpr int kHexadecimalMantissaDigitsMax = 15;
// Longer runs of integer digits, zeros after the point or fraction digits are refused, which
// keeps every exponent computation far from int overflow.
inline constexpr int kDecimalDigitLimit = 50000000;
inline constexpr int kHexadecimalDigitLimit = kDecimalDigitLimit / 4;
// Significant exponent digits read; later ones are consumed and ignored (any exponent that long
// is out of range whatever the mantissa).
inline constexpr int kDecimalExponentDigitsMax = 9;

enum class FloatType { kNumber = 0, kInfinity = 1, kNan = 2 };

struct ParsedFloat {
  // The first significant digits as an integer (19 decimal or 15 hexadecimal digits at most).
  // A hexadecimal mantissa that dropped a nonzero digit has its lowest bit set (sticky bit).
  uint64_t mantissa = 0;
  // The exponent to apply to `mantissa`: decimal for base 10, binary for base 16. Zero when the
  // mantissa is zero.
  int exponent = 0;
  // The exponent as written after 'e' or 'p' (0 if none).
  int literal_exponent = 0;
  FloatType type = FloatType::kNumber;
  // For a decimal number whose digits did not fit in `mantissa`: the whole mantissa text, read
  // again when the rounding needs every digit. For a NaN: the text between its parentheses.
  // Both null otherwise.
  const char* subrange_begin = nullptr;
  const char* subrange_end = nullptr;
  // One past the parsed text; null when nothing could be parsed.
  const char* end = nullptr;
};

// Parses an unsigned number (no sign accepted) in base 10 or 16 at the start of [begin, end),
// in the form `format_flags` allows.
template <int base>
ParsedFloat ParseFloat(const char* begin, const char* end, chars_format format_flags);

extern template ParsedFloat ParseFloat<10>(const char* begin, const char* end,
                                           chars_format format_flags);
extern template ParsedFloat ParseFloat<16>(const char* begin, const char* end,
                                           chars_format format_flags);

}  // namespace strings_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CHARCONV_PARSE_H_
