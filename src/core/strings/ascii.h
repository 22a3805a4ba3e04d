// ASCII classification and case conversion, independent of the locale.
//
// Every test is a lookup in one of two 256-entry constant tables, so the functions are constexpr,
// allocate nothing and are safe anywhere (signal handlers, the allocator). Bytes from 0x80 up
// belong to no class and are left alone by case conversion.
#ifndef CORE_STRINGS_ASCII_H_
#define CORE_STRINGS_ASCII_H_

#include <array>
#include <cstdint>
#include <string>

#include "core/strings/string_view.h"

namespace core {
namespace ascii_internal {

// Class bits of kPropertyBits.
inline constexpr uint8_t kLetterBit = 0x01;
inline constexpr uint8_t kAlnumBit = 0x04;
inline constexpr uint8_t kSpaceBit = 0x08;  // \t \n \v \f \r and space
inline constexpr uint8_t kPunctBit = 0x10;  // printable, not alphanumeric, not space
inline constexpr uint8_t kBlankBit = 0x20;  // \t and space
inline constexpr uint8_t kCntrlBit = 0x40;  // 0x00-0x1F and 0x7F
inline constexpr uint8_t kXDigitBit = 0x80;

constexpr std::array<uint8_t, 256> MakePropertyBits() {
  std::array<uint8_t, 256> bits{};
  for (int c = 0; c < 0x80; ++c) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    const bool letter = upper || lower;
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    const bool cntrl = c < 0x20 || c == 0x7f;
    uint8_t b = 0;
    if (letter) b |= kLetterBit;
    if (letter || digit) b |= kAlnumBit;
    if (space) b |= kSpaceBit;
    if (!cntrl && c != ' ' && !letter && !digit) b |= kPunctBit;
    if (c == ' ' || c == '\t') b |= kBlankBit;
    if (cntrl) b |= kCntrlBit;
    if (digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) b |= kXDigitBit;
    bits[c] = b;
  }
  return bits;
}

constexpr std::array<char, 256> MakeToLower() {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const int lowered = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    table[c] = static_cast<char>(static_cast<unsigned char>(lowered));
  }
  return table;
}

// The class bits of each byte (see the k*Bit constants); bytes from 0x80 up have none.
inline constexpr std::array<uint8_t, 256> kPropertyBits = MakePropertyBits();
// 'A'..'Z' to 'a'..'z'; every other byte to itself.
inline constexpr std::array<char, 256> kToLower = MakeToLower();

constexpr bool HasBit(unsigned char c, uint8_t bit) { return (kPropertyBits[c] & bit) != 0; }

}  // namespace ascii_internal

constexpr bool ascii_isalpha(unsigned char c) {
  return ascii_internal::HasBit(c, ascii_internal::kLetterBit);
}
constexpr bool ascii_isalnum(unsigned char c) {
  return ascii_internal::HasBit(c, ascii_internal::kAlnumBit);
}
constexpr bool ascii_isspace(unsigned char c) {
  return ascii_internal::HasBit(c, ascii_internal::kSpaceBit);
}
constexpr bool ascii_ispunct(unsigned char c) {
  return ascii_internal::HasBit(c, ascii_internal::kPunctBit);
}
constexpr bool ascii_isblank(unsigned char c) {
  return ascii_internal::HasBit(c, ascii_internal::kBlankBit);
}
constexpr bool ascii_iscntrl(unsigned char c) {
  return ascii_internal::HasBit(c, ascii_internal::kCntrlBit);
}
constexpr bool ascii_isxdigit(unsigned char c) {
  return ascii_internal::HasBit(c, ascii_internal::kXDigitBit);
}
constexpr bool ascii_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_isprint(unsigned char c) { return c >= 0x20 && c < 0x7f; }
constexpr bool ascii_isgraph(unsigned char c) { return c > 0x20 && c < 0x7f; }
constexpr bool ascii_isupper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool ascii_islower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr bool ascii_isascii(unsigned char c) { return c < 0x80; }

constexpr char ascii_tolower(unsigned char c) { return ascii_internal::kToLower[c]; }
constexpr char ascii_toupper(unsigned char c) {
  return static_cast<char>(ascii_islower(c) ? c - 'a' + 'A' : c);
}

// Lowercases 'A'..'Z' in place; every other byte is kept.
void AsciiStrToLower(std::string* s);

// The view without leading, trailing, or both leading and trailing ASCII whitespace
// (\t \n \v \f \r and space).
constexpr string_view StripLeadingAsciiWhitespace(string_view s) {
  size_t i = 0;
  while (i < s.size() && ascii_isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}
constexpr string_view StripTrailingAsciiWhitespace(string_view s) {
  size_t n = s.size();
  while (n > 0 && ascii_isspace(static_cast<unsigned char>(s[n - 1]))) --n;
  return s.substr(0, n);
}
constexpr string_view StripAsciiWhitespace(string_view s) {
  return StripTrailingAsciiWhitespace(StripLeadingAsciiWhitespace(s));
}

}  // namespace core

#endif  // CORE_STRINGS_ASCII_H_
