/*
 * Turns one argument value and a conversion spec into text in the sink. Integer conversions go
 * through ConvertIntImpl, which builds bare digits in an IntDigits stack buffer, or passes the
 * value on as a double for floating conversions. A basic spec then appends the digits directly;
 * otherwise ConvertIntImplInnerSlow works out prefix, zeros and padding before it writes anything.
 * Pointers reuse the hexadecimal digits and the same layout step, while strings are appended as
 * they are or through the sink's padding.
 */
#include "core/strings/internal/str_format/arg.h"

#include <cstring>
#include <type_traits>

#include "core/strings/internal/str_format/float_conversion.h"
#include "core/strings/numbers.h"

namespace core {
namespace str_format_internal {
namespace {

using C = FormatConversionChar;

// std::make_unsigned, extended to the 128-bit integers.
template <typename T>
struct MakeUnsigned : std::make_unsigned<T> {};
// ConvertIntImpl casts to this type for u, o, x and X, so it must be as wide as the signed one.
template <>
struct MakeUnsigned<int128> {
  using type = uint128;
};
template <>
struct MakeUnsigned<uint128> {
  using type = uint128;
};

// "000102...feff" in lower and upper case: two hexadecimal digits per byte.
struct HexPairTables {
  // Holds 256 two-digit pairs without a terminating NUL, so entries are read by offset, not as a C
  // string.
  char lower[512];
  char upper[512];
};
// Evaluated at compile time. Byte 0xAB, which is 171, puts its pair at offsets 342 and 343: "ab"
// in lower, "AB" in upper.
constexpr HexPairTables MakeHexPairTables() {
  HexPairTables t{};
  constexpr char kLower[] = "0123456789abcdef";
  constexpr char kUpper[] = "0123456789ABCDEF";
  for (int i = 0; i < 256; ++i) {
    t.lower[2 * i] = kLower[i >> 4];
    t.lower[2 * i + 1] = kLower[i & 15];
    t.upper[2 * i] = kUpper[i >> 4];
    t.upper[2 * i + 1] = kUpper[i & 15];
  }
  return t;
}
constexpr HexPairTables kHexTable = MakeHexPairTables();

// The digits of an integer's magnitude, built at the end of a stack buffer, and its sign.
class IntDigits {
 public:
  // Decimal digits of a signed or unsigned value.
  template <typename T>
  void PrintAsDec(T v) {
    if constexpr (sizeof(T) <= 8) {
      // FastIntToBuffer fills from the front, sign included; the sign is then stepped over so that
      // digits() holds the magnitude alone.
      char* end = numbers_internal::FastIntToBuffer(v, buf_);
      begin_ = buf_;
      size_ = static_cast<size_t>(end - buf_);
      if (*begin_ == '-') {
        negative_ = true;
        ++begin_;
        --size_;
      }
    } else {
      using U = typename MakeUnsigned<T>::type;
      U mag = static_cast<U>(v);
      if (v < 0) {
        negative_ = true;
        // Negating in the unsigned type is defined even for the minimum: -2^127 gives the
        // magnitude 2^127, which int128 cannot hold.
        mag = U{0} - mag;
      }
      char* end = buf_ + sizeof(buf_);
      char* p = end;
      // Digits come out lowest first, so they are stored backwards; testing after the first pass
      // lets 0 yield "0".
      do {
        *--p = static_cast<char>('0' + static_cast<int>(mag % 10));
        mag /= 10;
      } while (mag != 0);
      begin_ = p;
      size_ = static_cast<size_t>(end - p);
      // with_neg() expects the sign right before the first digit; at most 39 digits leave room for
      // it in the 48 bytes.
      if (negative_) p[-1] = '-';
    }
  }

  template <typename U>
  void PrintAsOct(U v) {
    char* end = buf_ + sizeof(buf_);
    char* p = end;
    do {
      *--p = static_cast<char>('0' + static_cast<int>(v & 7));
      v >>= 3;
    } while (v != 0);
    begin_ = p;
    size_ = static_cast<size_t>(end - p);
  }

  // Hexadecimal two digits per byte; a leading zero digit is dropped.
  template <typename U>
  void PrintAsHex(U v, bool upper) {
    const char* table = upper ? kHexTable.upper : kHexTable.lower;
    char* end = buf_ + sizeof(buf_);
    char* p = end;
    do {
      p -= 2;
      std::memcpy(p, table + 2 * static_cast<unsigned>(v & 0xFF), 2);
      v >>= 8;
    } while (v != 0);
    // 0xabc is stored as "bc", then "0a" in front, and loses the zero to give "abc"; the value 0
    // goes from "00" to "0".
    if (*p == '0') ++p;
    begin_ = p;
    size_ = static_cast<size_t>(end - p);
  }

  bool negative() const { return negative_; }
  // The digits without sign; the value 0 gives "0".
  string_view digits() const { return string_view(begin_, size_); }
  // The digits with '-' for a negative value (basic output); the '-' precedes the digits.
  string_view with_neg() const {
    return negative_ ? string_view(begin_ - 1, size_ + 1) : digits();
  }

 private:
  // int128 in octal needs 43 digits.
  char buf_[48];
  // Points into this object's own buf_, so a copy would still refer to the source's buffer; pass
  // an IntDigits by reference.
  const char* begin_ = buf_;
  size_t size_ = 0;
  bool negative_ = false;
};

// Flags, width and precision applied to integer digits.
void ConvertIntImplInnerSlow(const IntDigits& as_digits, FormatConversionSpecImpl conv,
                             FormatSinkImpl* sink) {
  // Counts the columns not yet taken. Each later step subtracts its part and stops at zero, since
  // size_t would wrap; text wider than the width is not cut.
  size_t fill = conv.width() > 0 ? static_cast<size_t>(conv.width()) : 0;
  string_view digits = as_digits.digits();
  if (digits == "0") digits = string_view();  // the value 0 has no digits here
  fill = fill > digits.size() ? fill - digits.size() : 0;

  C c = conv.conversion_char();
  char sign = '\0';
  if (c == C::d || c == C::i) {
    if (as_digits.negative()) {
      sign = '-';
    } else if (conv.has_show_pos_flag()) {
      sign = '+';
    } else if (conv.has_sign_col_flag()) {
      sign = ' ';
    }
  }
  if (sign != '\0' && fill > 0) --fill;

  string_view prefix;
  // The value 0 gets no prefix: "%#x" of 0 prints "0".
  if (!digits.empty()) {
    if (c == C::p) {
      prefix = "0x";
    } else if (conv.has_alt_flag() && c == C::x) {
      prefix = "0x";
    } else if (conv.has_alt_flag() && c == C::X) {
      prefix = "0X";
    }
  }
  fill = fill > prefix.size() ? fill - prefix.size() : 0;

  // A negative precision means none was given. The default of 1 supplies the single "0" for the
  // value 0, which an explicit precision of 0 leaves out.
  size_t precision = conv.precision() < 0 ? 1 : static_cast<size_t>(conv.precision());
  // The leading zero of alternate octal comes from raising the precision: 8 has the digits "10",
  // so 1 becomes 3 and the output is "010". A precision that already adds a zero is left alone.
  if (c == C::o && conv.has_alt_flag() && (digits.empty() || digits[0] != '0')) {
    if (precision < digits.size() + 1) precision = digits.size() + 1;
  }
  size_t zeros = precision > digits.size() ? precision - digits.size() : 0;
  fill = fill > zeros ? fill - zeros : 0;

  size_t left_spaces = 0;
  size_t right_spaces = 0;
  // Left justification wins over zero padding, and an explicit precision also turns zero padding
  // off.
  if (conv.has_left_flag()) {
    right_spaces = fill;
  } else if (conv.has_zero_flag() && conv.precision() < 0) {
    // Joining the fill to the zeros puts it after the prefix: 255 with "%#08x" has a fill of 8 - 2
    // - 2 = 4 and prints "0x0000ff".
    zeros += fill;
  } else {
    left_spaces = fill;
  }

  sink->Append(left_spaces, ' ');
  if (sign != '\0') sink->Append(1, sign);
  sink->Append(prefix);
  sink->Append(zeros, '0');
  sink->Append(digits);
  sink->Append(right_spaces, ' ');
}

void PutChar(char ch, FormatConversionSpecImpl conv, FormatSinkImpl* sink) {
  if (conv.is_basic()) {
    sink->Append(1, ch);
    return;
  }
  // The spec's own precision is not passed on, so it has no effect on a character.
  sink->PutPaddedString(string_view(&ch, 1), conv.width(), -1, conv.has_left_flag());
}

template <typename T>
bool ConvertIntImpl(T v, FormatConversionSpecImpl conv, FormatSinkImpl* sink) {
  using U = typename MakeUnsigned<T>::type;
  IntDigits as_digits;
  switch (conv.conversion_char()) {
    case C::c:
      // Just the low byte is printed, so 321 gives the character 65, 'A'.
      PutChar(static_cast<char>(static_cast<unsigned char>(v)), conv, sink);
      return true;
    case C::d:
    case C::i:
    case C::v:
      as_digits.PrintAsDec(v);
      break;
    case C::u:
      // The unsigned type has T's own width, so an int of -1 prints as 4294967295.
      as_digits.PrintAsDec(static_cast<U>(v));
      break;
    case C::o:
      as_digits.PrintAsOct(static_cast<U>(v));
      break;
    case C::x:
      as_digits.PrintAsHex(static_cast<U>(v), false);
      break;
    case C::X:
      as_digits.PrintAsHex(static_cast<U>(v), true);
      break;
    default:
      if (IsFloatingConv(conv.conversion_char())) {
        // A double has 53 bits of precision, so larger integers can be rounded here.
        return ConvertFloatImpl(static_cast<double>(v), conv, sink);
      }
      return false;
  }
  if (conv.is_basic()) {
    sink->Append(as_digits.with_neg());
  } else {
    ConvertIntImplInnerSlow(as_digits, conv, sink);
  }
  return true;
}

}  // namespace

bool ConvertCharArg(unsigned char v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  // Characters count as unsigned bytes in every numeric conversion.
  return ConvertIntImpl(static_cast<unsigned>(v), spec, sink);
}

bool ConvertBoolArg(bool v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  // The words are written without regard to width; other conversions see the number 1 or 0.
  if (spec.conversion_char() == C::v) {
    sink->Append(v ? string_view("true") : string_view("false"));
    return true;
  }
  return ConvertIntImpl(v ? 1 : 0, spec, sink);
}

bool ConvertIntArg(int v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  return ConvertIntImpl(v, spec, sink);
}
bool ConvertIntArg(unsigned v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  return ConvertIntImpl(v, spec, sink);
}
bool ConvertIntArg(long long v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  return ConvertIntImpl(v, spec, sink);
}
bool ConvertIntArg(unsigned long long v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  return ConvertIntImpl(v, spec, sink);
}
bool ConvertIntArg(int128 v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  return ConvertIntImpl(v, spec, sink);
}
bool ConvertIntArg(uint128 v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  return ConvertIntImpl(v, spec, sink);
}

bool ConvertDoubleArg(double v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  return ConvertFloatImpl(v, spec, sink);
}

bool ConvertStringArg(string_view v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  if (spec.is_basic()) {
    sink->Append(v);
    return true;
  }
  sink->PutPaddedString(v, spec.width(), spec.precision(), spec.has_left_flag());
  return true;
}

bool ConvertCStringArg(const char* v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  // Prints the address without reading the characters, so v need not point to a string here.
  if (spec.conversion_char() == C::p) {
    return ConvertPointerArg(reinterpret_cast<uintptr_t>(v), spec, sink);
  }
  // A null string counts as empty text and still goes through the padding step.
  if (v == nullptr) return ConvertStringArg(string_view(), spec, sink);
  // With a precision, read only up to the first NUL within it.
  size_t len = spec.precision() < 0 ? std::strlen(v)
                                    : strnlen(v, static_cast<size_t>(spec.precision()));
  return ConvertStringArg(string_view(v, len), spec, sink);
}

bool ConvertPointerArg(uintptr_t v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  if (v == 0) {
    sink->Append("(nil)");
    return true;
  }
  IntDigits as_digits;
  as_digits.PrintAsHex(v, false);
  // Even a basic spec takes this path, because the "0x" for p is added there without the alt flag.
  ConvertIntImplInnerSlow(as_digits, spec, sink);
  return true;
}

}  // namespace str_format_internal
}  // namespace core
