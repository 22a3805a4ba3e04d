// Fast conversions between numbers and text.
//
// Integer and double formatting into a caller's buffer, the shortest round-trip text of a float,
// strict integer parsers for any base from 2 to 36, and the whole-string parsers SimpleAtod and
// SimpleAtob. Every routine here is a pure function over constant tables: none allocates, none
// consults the locale, none calls printf, and any thread may call any of them at any time.
//
// Buffer sizes: FastIntToBuffer writes at most 21 bytes (sign, 20 digits, NUL),
// SixDigitsToBuffer at most 14 (sign, 6 digits, point, 'e', sign, 3 exponent digits, NUL) and
// RoundTripFloatToBuffer at most 21; a buffer of kFastToBufferSize bytes is always enough.
#ifndef CORE_STRINGS_NUMBERS_H_
#define CORE_STRINGS_NUMBERS_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/numeric/int128.h"
#include "core/strings/string_view.h"

namespace core {
namespace numbers_internal {

// A buffer of this many bytes holds the output of any formatter in this header.
inline constexpr int kFastToBufferSize = 32;
// The most SixDigitsToBuffer writes, its NUL included.
inline constexpr int kSixDigitsToBufferSize = 16;

// The constant tables, built at compile time from their rules.
struct NumberTables {
  // "00", "01", ... "99" without terminators: digits are emitted two at a time from here.
  char two_digits[100][2];
  // "0\0", "1\0", ... "9\0": a final digit together with its terminator.
  char final_digits[10][2];
  // '0'..'9' -> 0..9, 'A'..'Z' and 'a'..'z' -> 10..35, every other byte -> 36 (above any base).
  int8_t ascii_to_int[256];
};

constexpr NumberTables MakeNumberTables() {
  NumberTables t{};
  for (int i = 0; i < 100; ++i) {
    t.two_digits[i][0] = static_cast<char>('0' + i / 10);
    t.two_digits[i][1] = static_cast<char>('0' + i % 10);
  }
  for (int i = 0; i < 10; ++i) {
    t.final_digits[i][0] = static_cast<char>('0' + i);
    t.final_digits[i][1] = '\0';
  }
  for (int c = 0; c < 256; ++c) {
    int8_t v = 36;
    if (c >= '0' && c <= '9') v = static_cast<int8_t>(c - '0');
    if (c >= 'A' && c <= 'Z') v = static_cast<int8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'z') v = static_cast<int8_t>(c - 'a' + 10);
    t.ascii_to_int[c] = v;
  }
  return t;
}

inline constexpr NumberTables kNumberTables = MakeNumberTables();
inline constexpr const char (&two_ASCII_digits)[100][2] = kNumberTables.two_digits;
inline constexpr const char (&one_ASCII_final_digits)[10][2] = kNumberTables.final_digits;
inline constexpr const int8_t (&kAsciiToInt)[256] = kNumberTables.ascii_to_int;
inline constexpr char kHexChar[] = "0123456789abcdef";

// Entry b is the type's maximum (kVmaxOverBase) or minimum (kVminOverBase, signed types only)
// divided by b, truncated toward zero; entries 0 and 1 are 0 and never used. The integer
// parsers use them to see an overflow coming before it happens.
template <typename T>
struct LookupTables {
  struct Table {
    T v[37];
  };
  // Computed by hand: the standard limits do not cover 128-bit integers in strict mode.
  static constexpr bool kSigned = static_cast<T>(-1) < static_cast<T>(0);
  static constexpr T kMaxValue =
      kSigned ? static_cast<T>((static_cast<T>(1) << (sizeof(T) * 8 - 2)) - 1) * 2 + 1
              : static_cast<T>(~static_cast<T>(0));
  static constexpr T kMinValue = kSigned ? static_cast<T>(-kMaxValue - 1) : static_cast<T>(0);
  static constexpr Table Make(bool max) {
    Table t{};
    for (int b = 2; b <= 36; ++b) {
      T limit = max ? kMaxValue : kMinValue;
      t.v[b] = static_cast<T>(limit / static_cast<T>(b));
    }
    return t;
  }
  static constexpr Table kMax = Make(true);
  static constexpr Table kMin = Make(false);
  static constexpr const T (&kVmaxOverBase)[37] = kMax.v;
  static constexpr const T (&kVminOverBase)[37] = kMin.v;
};

// Writes the decimal digits of `i` ('-' first for negatives, "0" for zero) and a NUL into
// `buffer`; returns the address of the NUL.
char* FastIntToBuffer(int32_t i, char* buffer);
char* FastIntToBuffer(uint32_t i, char* buffer);
char* FastIntToBuffer(int64_t i, char* buffer);
char* FastIntToBuffer(uint64_t i, char* buffer);

// Any other integral type (long long, short, char, ...) goes through the overload of its width
// and signedness.
template <typename T>
  requires std::is_integral_v<T>
char* FastIntToBuffer(T i, char* buffer) {
  static_assert(sizeof(T) <= 8, "128-bit integers have no FastIntToBuffer");
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) <= 4) {
      return FastIntToBuffer(static_cast<int32_t>(i), buffer);
    } else {
      return FastIntToBuffer(static_cast<int64_t>(i), buffer);
    }
  } else {
    if constexpr (sizeof(T) <= 4) {
      return FastIntToBuffer(static_cast<uint32_t>(i), buffer);
    } else {
      return FastIntToBuffer(static_cast<uint64_t>(i), buffer);
    }
  }
}

// Writes `d` as printf's "%g" would (six significant digits, rounded to nearest with ties to
// even on the exact value; "nan", "inf", "-inf", "0", "-0") and a NUL; returns the number of
// characters written, the NUL not counted.
size_t SixDigitsToBuffer(double d, char* buffer);

// Writes the shortest decimal text that reads back as the same float, NUL-terminated; returns
// `buffer`.
char* RoundTripFloatToBuffer(float f, char* buffer);

// Strict integer parsers. ASCII whitespace around the number is ignored; a sign may lead (only
// '+' for the unsigned forms); base 0 picks 16 for a "0x" prefix, 8 for a leading '0' and 10
// otherwise; base 16 accepts an optional "0x" prefix. `*value` is always written: 0 for bad
// syntax or base, the value parsed so far at the first non-digit, the type's maximum or minimum
// on overflow. Returns true only when the whole text is one number in range.
bool safe_strto32_base(string_view text, int32_t* value, int base);
bool safe_strto64_base(string_view text, int64_t* value, int base);
bool safe_strto128_base(string_view text, int128* value, int base);
bool safe_strtou32_base(string_view text, uint32_t* value, int base);
bool safe_strtou64_base(string_view text, uint64_t* value, int base);

}  // namespace numbers_internal

// Parses the whole of `str` (ASCII whitespace around it ignored, one leading '+' allowed) as a
// decimal or "0x" hexadecimal double, "inf", "infinity" or "nan". Out-of-range magnitudes give
// the signed infinity (too large) or the signed zero (too small) and still succeed. `*out` is
// 0.0 on failure.
bool SimpleAtod(string_view str, double* out);

// Parses "true", "t", "yes", "y", "1" as true and "false", "f", "no", "n", "0" as false, in any
// case and without trimming. On failure returns false and leaves `*out` unchanged. `out` must
// not be null.
bool SimpleAtob(string_view str, bool* out);

}  // namespace core

#endif  // CORE_STRINGS_NUMBERS_H_
