#include "core/strings/internal/charconv_parse.h"

#include <cstdint>
#include <cstring>

#include "core/base/attributes.h"

namespace core {
namespace strings_internal {
namespace {

template <int base>
constexpr int kMantissaDigitsMax =
    base == 10 ? kDecimalMantissaDigitsMax : kHexadecimalMantissaDigitsMax;
template <int base>
constexpr int kDigitLimit = base == 10 ? kDecimalDigitLimit : kHexadecimalDigitLimit;
// Each unit of the digit-count adjustment is this many binary (hex) or decimal (10) places.
template <int base>
constexpr int kDigitMagnitude = base == 10 ? 1 : 4;

// Digit values by byte: 0..15 for hexadecimal digits, 16 for every other byte. A table lookup
// keeps the mix of letters and numbers in hexadecimal text free of mispredicted branches.
struct HexDigitTable {
  uint8_t value[256];
};
constexpr HexDigitTable MakeHexDigitTable() {
  HexDigitTable t{};
  for (int c = 0; c < 256; ++c) {
    int v = 16;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    t.value[c] = static_cast<uint8_t>(v);
  }
  return t;
}
constexpr HexDigitTable kHexDigits = MakeHexDigitTable();

// The digit value of c, or a value >= base when c is no digit of the base.
template <int base>
inline unsigned ToDigit(char c) {
  if constexpr (base == 10) {
    return static_cast<unsigned>(static_cast<unsigned char>(c) - '0');  // wraps for c < '0'
  } else {
    return kHexDigits.value[static_cast<unsigned char>(c)];
  }
}

template <int base>
inline bool IsDigit(char c) {
  return ToDigit<base>(c) < base;
}

// Reads eight decimal digits at p as one number, all bytes at once; false when any of the
// eight bytes is not a digit.
inline bool ParseEightDigits(const char* p, uint64_t* value) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));  // little-endian: the first digit is the lowest byte
  // Each byte is a digit exactly when its high nibble is 3 and adding 6 keeps it there.
  constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0u;
  if ((((v & kHighNibbles) | (((v + 0x0606060606060606u) & kHighNibbles) >> 4))) !=
      0x3333333333333333u) {
    return false;
  }
  v -= 0x3030303030303030u;
  v = v * 10 + (v >> 8);  // pairs of digits in every other byte
  constexpr uint64_t kPairMask = 0x000000FF000000FFu;
  constexpr uint64_t kMul1 = 100 + (1000000ull << 32);
  constexpr uint64_t kMul2 = 1 + (10000ull << 32);
  *value = (((v & kPairMask) * kMul1) + (((v >> 16) & kPairMask) * kMul2)) >> 32;
  return true;
}

// Case-insensitive match of the lowercase letters `word` at `p` (which has room for them).
inline bool MatchesLowercase(const char* p, const char* word, int n) {
  for (int i = 0; i < n; ++i) {
    if ((p[i] | 0x20) != word[i]) return false;  // safe: every char of `word` is a letter
  }
  return true;
}

inline bool IsNanPayloadChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Recognises "inf", "infinity" and "nan" with an optional "(payload)".
bool ParseInfinityOrNan(const char* begin, const char* end, ParsedFloat* out) {
  if (end - begin < 3) return false;
  if (MatchesLowercase(begin, "inf", 3)) {
    out->type = FloatType::kInfinity;
    out->end = (end - begin >= 8 && MatchesLowercase(begin + 3, "inity", 5)) ? begin + 8
                                                                               : begin + 3;
    return true;
  }
  if (MatchesLowercase(begin, "nan", 3)) {
    out->type = FloatType::kNan;
    out->end = begin + 3;
    const char* p = begin + 3;
    if (p < end && *p == '(') {
      const char* q = p + 1;
      while (q < end && IsNanPayloadChar(*q)) ++q;
      if (q < end && *q == ')') {
        out->subrange_begin = p + 1;
        out->subrange_end = q;
        out->end = q + 1;
      }
    }
    return true;
  }
  return false;
}

// Consumes a run of digits (at most `limit`), accumulating the first `max_digits` into *out.
// Sets *dropped_nonzero when a later digit is not zero. Returns the count consumed.
template <int base>
CORE_ATTRIBUTE_ALWAYS_INLINE inline int ConsumeDigits(const char* begin, const char* end, int max_digits, int limit, uint64_t* out,
                  bool* dropped_nonzero) {
  const char* p = begin;
  if (end - begin > limit) end = begin + limit;
  const char* significant_end = (end - begin > max_digits) ? begin + max_digits : end;
  uint64_t acc = *out;
  if constexpr (base == 10) {
    // Eight digits at a time while they fit; most numbers are mostly digits.
    uint64_t eight;
    while (significant_end - p >= 8 && ParseEightDigits(p, &eight)) {
      acc = acc * 100000000 + eight;
      p += 8;
    }
  }
  for (; p < significant_end; ++p) {
    const unsigned digit = ToDigit<base>(*p);
    if (digit >= base) break;
    acc = acc * base + digit;
  }
  bool dropped = false;
  while (p < end && IsDigit<base>(*p)) {
    dropped |= *p != '0';
    ++p;
  }
  *out = acc;
  *dropped_nonzero |= dropped;
  return static_cast<int>(p - begin);
}

// The common decimal shape, read in one pass: a nonzero first digit and at most 19 digits in
// all, with or without a point among them. Then every digit fits the mantissa and the exponent
// adjustment is minus the number of fraction digits, as the general path finds them. Returns
// the end of the digits, or null (nothing read) for any other text.
inline const char* ParseShortDecimal(const char* begin, const char* end, uint64_t* mantissa,
                                     int* exponent_adjustment) {
  constexpr int kMaxDigits = kDecimalMantissaDigitsMax;
  const char* p = begin;
  if (p == end || *p < '1' || *p > '9') return nullptr;
  uint64_t m = 0;
  for (; p < end && IsDigit<10>(*p); ++p) {
    if (p - begin == kMaxDigits) return nullptr;
    m = m * 10 + ToDigit<10>(*p);
  }
  const int integer_digits = static_cast<int>(p - begin);
  int fraction_digits = 0;
  if (p < end && *p == '.') {
    ++p;
    const char* const fraction = p;
    const int room = kMaxDigits - integer_digits;
    uint64_t eight;
    while (end - p >= 8 && p - fraction + 8 <= room && ParseEightDigits(p, &eight)) {
      m = m * 100000000 + eight;
      p += 8;
    }
    for (; p < end && IsDigit<10>(*p); ++p) {
      if (p - fraction == room) return nullptr;
      m = m * 10 + ToDigit<10>(*p);
    }
    fraction_digits = static_cast<int>(p - fraction);
  }
  *mantissa = m;
  *exponent_adjustment = -fraction_digits;
  return p;
}

// Reads "e" or "p" with an optional sign and at least one digit; returns the end of the
// exponent text, or null (nothing consumed) when there is none.
template <int base>
const char* ParseExponent(const char* begin, const char* end, int* exponent) {
  constexpr char kLetter = base == 10 ? 'e' : 'p';
  if (begin >= end || (*begin | 0x20) != kLetter) return nullptr;
  const char* p = begin + 1;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const char* digits_begin = p;
  while (p < end && *p == '0') ++p;
  int value = 0;
  int kept = 0;
  while (p < end && IsDigit<10>(*p)) {
    if (kept < kDecimalExponentDigitsMax) {
      value = value * 10 + static_cast<int>(ToDigit<10>(*p));
      ++kept;
    }
    ++p;
  }
  if (p == digits_begin) return nullptr;
  *exponent = negative ? -value : value;
  return p;
}

// Completes `result` for the mantissa digits that end at `begin`: the exponent, when the format
// allows or requires one, and the kind and end of a number. Leaves the end null when a required
// exponent is missing.
template <int base>
inline void FinishParse(const char* begin, const char* end, uint64_t mantissa,
                        int exponent_adjustment, chars_format format_flags,
                        ParsedFloat* result) {
  result->mantissa = mantissa;
  const chars_format low_bits = format_flags & chars_format::general;
  const bool exponent_allowed = low_bits != chars_format::fixed;
  const bool exponent_required = low_bits == chars_format::scientific;
  bool found_exponent = false;
  if (exponent_allowed) {
    const char* exponent_end = ParseExponent<base>(begin, end, &result->literal_exponent);
    if (exponent_end != nullptr) {
      begin = exponent_end;
      found_exponent = true;
    }
  }
  if (exponent_required && !found_exponent) return;

  result->type = FloatType::kNumber;
  result->exponent =
      mantissa == 0 ? 0
                    : result->literal_exponent + exponent_adjustment * kDigitMagnitude<base>;
  result->end = begin;
}

}  // namespace

template <int base>
ParsedFloat ParseFloat(const char* begin, const char* end, chars_format format_flags) {
  ParsedFloat result;
  if (begin >= end) return result;
  const char first_lower = static_cast<char>(*begin | 0x20);
  if ((first_lower == 'i' || first_lower == 'n') && ParseInfinityOrNan(begin, end, &result)) {
    return result;
  }

  uint64_t mantissa = 0;
  int exponent_adjustment = 0;
  if constexpr (base == 10) {
    if (const char* digits_end = ParseShortDecimal(begin, end, &mantissa, &exponent_adjustment)) {
      FinishParse<base>(digits_end, end, mantissa, exponent_adjustment, format_flags, &result);
      return result;
    }
  }

  constexpr int kMaxDigits = kMantissaDigitsMax<base>;
  constexpr int kLimit = kDigitLimit<base>;
  const char* const mantissa_begin = begin;
  while (begin < end && *begin == '0') ++begin;  // leading zeros carry no information

  bool inexact = false;
  int integer_digits = ConsumeDigits<base>(begin, end, kMaxDigits, kLimit, &mantissa, &inexact);
  begin += integer_digits;
  if (integer_digits >= kLimit) return result;
  int digits_left = kMaxDigits - integer_digits;
  if (digits_left < 0) {
    exponent_adjustment = -digits_left;  // integer digits beyond the mantissa
    digits_left = 0;
  }

  if (begin < end && *begin == '.') {
    ++begin;
    if (mantissa == 0) {
      // Zeros right after the point only move the exponent.
      const char* zeros_begin = begin;
      const char* zeros_end = (end - begin > kLimit) ? begin + kLimit : end;
      while (begin < zeros_end && *begin == '0') ++begin;
      int zeros = static_cast<int>(begin - zeros_begin);
      if (zeros >= kLimit) return result;
      exponent_adjustment -= zeros;
    }
    int fraction_digits =
        ConsumeDigits<base>(begin, end, digits_left, kLimit, &mantissa, &inexact);
    begin += fraction_digits;
    if (fraction_digits >= kLimit) return result;
    exponent_adjustment -= fraction_digits < digits_left ? fraction_digits : digits_left;
  }

  // No digits at all: an empty mantissa or a lone '.'.
  if (begin == mantissa_begin) return result;
  if (begin - mantissa_begin == 1 && *mantissa_begin == '.') return result;

  if (inexact) {
    if constexpr (base == 10) {
      result.subrange_begin = mantissa_begin;
      result.subrange_end = begin;
    } else {
      mantissa |= 1;  // a nonzero digit was dropped: keep it as a sticky bit
    }
  }
  FinishParse<base>(begin, end, mantissa, exponent_adjustment, format_flags, &result);
  return result;
}

template ParsedFloat ParseFloat<10>(const char* begin, const char* end, chars_format format_flags);
template ParsedFloat ParseFloat<16>(const char* begin, const char* end, chars_format format_flags);

}  // namespace strings_internal
}  // namespace core
