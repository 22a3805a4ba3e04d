// Text to double, correctly rounded.
//
// core::from_chars reads a decimal or hexadecimal floating-point number, or the words "inf",
// "infinity" and "nan", and gives the double nearest to its exact value (ties to even) however
// many digits the text has. It does not consult the locale, never allocates (the big-integer
// work of the rare hard cases lives on the stack) and any thread may call it.
//
// Out-of-range results are not infinities: a magnitude too large for a double stores the signed
// largest finite double, one that rounds to zero stores the signed zero, and both report
// std::errc::result_out_of_range with the end pointer past the number.
#ifndef CORE_STRINGS_CHARCONV_H_
#define CORE_STRINGS_CHARCONV_H_

#include <system_error>

namespace core {

// Which number forms from_chars accepts. An exponent is allowed unless the low two bits are
// exactly `fixed`, and required when they are exactly `scientific`. With `hex` the text is a
// hexadecimal mantissa without "0x" and with an optional binary exponent ('p').
enum class chars_format {
  scientific = 1,
  fixed = 2,
  hex = 4,
  general = fixed | scientific,
};

constexpr chars_format operator&(chars_format a, chars_format b) {
  return static_cast<chars_format>(static_cast<int>(a) & static_cast<int>(b));
}
constexpr chars_format operator|(chars_format a, chars_format b) {
  return static_cast<chars_format>(static_cast<int>(a) | static_cast<int>(b));
}
constexpr chars_format operator^(chars_format a, chars_format b) {
  return static_cast<chars_format>(static_cast<int>(a) ^ static_cast<int>(b));
}
constexpr chars_format operator~(chars_format a) {
  return static_cast<chars_format>(~static_cast<int>(a));
}
inline chars_format& operator&=(chars_format& a, chars_format b) { return a = a & b; }
inline chars_format& operator|=(chars_format& a, chars_format b) { return a = a | b; }
inline chars_format& operator^=(chars_format& a, chars_format b) { return a = a ^ b; }

// `ptr` is the end of the consumed text, or `first` when nothing could be parsed; `ec` is
// empty, std::errc::invalid_argument (nothing parsed) or std::errc::result_out_of_range.
struct from_chars_result {
  const char* ptr;
  std::errc ec;
};

// Parses [first, last): an optional '-' (no '+'), then a number in the form `fmt` allows. With
// a decimal `fmt` a "0x" prefix introduces a hexadecimal number as well. `value` is written on
// success and on result_out_of_range, never on invalid_argument.
from_chars_result from_chars(const char* first, const char* last, double& value,
                             chars_format fmt = chars_format::general);

}  // namespace core

#endif  // CORE_STRINGS_CHARCONV_H_
