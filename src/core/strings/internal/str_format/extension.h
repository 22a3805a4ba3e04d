// The vocabulary of the printf-style formatter: conversion characters, length modifiers and flags,
// the byte classification table the parser walks, the resolved conversion a formatter receives,
// and the buffered sink every conversion writes into.
//
// A FormatSinkImpl lives for one formatting call on one thread; it stages output in a fixed
// 1024-character buffer and hands it to its raw sink in pieces. Nothing here allocates except
// what the raw sink itself does with the text it is given.
#ifndef CORE_STRINGS_INTERNAL_STR_FORMAT_EXTENSION_H_
#define CORE_STRINGS_INTERNAL_STR_FORMAT_EXTENSION_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/strings/string_view.h"

namespace core {
namespace str_format_internal {

// Conversion characters by number; kNone asks an argument for its value as an `int` (for '*').
enum class FormatConversionChar : uint8_t {
  c, s, d, i, o, u, x, X, f, F, e, E, g, G, a, A, n, p, v,
  kNone = 19,
};

// Length modifiers: parsed, never acted on (the argument's type is known).
enum class LengthMod : uint8_t { h, hh, l, ll, L, j, z, t, q, none };

// One bit per flag. kNonBasic marks a directive that has a flag, a width or a precision; a
// directive with no bit set is basic and takes the short paths.
enum class Flags : uint8_t {
  kBasic = 0,
  kLeft = 1,
  kShowPos = 2,
  kSignCol = 4,
  kAlt = 8,
  kZero = 16,
  kNonBasic = 32,
};

constexpr Flags operator|(Flags a, Flags b) {
  return static_cast<Flags>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool FlagsContains(Flags haystack, Flags needle) {
  return (static_cast<uint8_t>(haystack) & static_cast<uint8_t>(needle)) ==
         static_cast<uint8_t>(needle);
}

// The set flags as text, in the order '-', '+', ' ', '#', '0'.
std::string FlagsToString(Flags flags);

// A set of conversions an argument type accepts, one bit per FormatConversionChar; the kNone bit
// means the type can give its value as an `int` for a '*' width or precision.
using FormatConversionCharSet = uint64_t;

constexpr FormatConversionCharSet ConvBit(FormatConversionChar c) {
  return FormatConversionCharSet{1} << static_cast<int>(c);
}
template <typename... Cs>
constexpr FormatConversionCharSet MakeConvSet(Cs... cs) {
  return (ConvBit(cs) | ... | FormatConversionCharSet{0});
}
constexpr bool Contains(FormatConversionCharSet set, FormatConversionChar c) {
  return (set & ConvBit(c)) != 0;
}

constexpr bool IsFloatingConv(FormatConversionChar c) {
  return c >= FormatConversionChar::f && c <= FormatConversionChar::A;
}
// Upper-case conversions print upper-case digits, "INF"/"NAN" and exponent letters.
constexpr bool IsUpperConv(FormatConversionChar c) {
  switch (c) {
    case FormatConversionChar::X:
    case FormatConversionChar::F:
    case FormatConversionChar::E:
    case FormatConversionChar::G:
    case FormatConversionChar::A:
      return true;
    default:
      return false;
  }
}
constexpr char ConvChar(FormatConversionChar c) {
  constexpr char kChars[] = "csdioux" "XfFeEgGaAnpv";
  return static_cast<uint8_t>(c) < sizeof(kChars) - 1 ? kChars[static_cast<uint8_t>(c)] : '?';
}

// Classification of one format byte: a conversion byte holds its number, a length-modifier byte
// 0x80 | modifier, a flag byte 0xC0 | flag bit, every other byte 0xFF.
class ConvTag {
 public:
  constexpr explicit ConvTag(uint8_t tag) : tag_(tag) {}
  constexpr bool is_conv() const { return (tag_ & 0x80) == 0; }
  constexpr bool is_length() const { return (tag_ & 0xC0) == 0x80; }
  constexpr bool is_flags() const { return (tag_ & 0xE0) == 0xC0; }
  constexpr FormatConversionChar as_conv() const { return static_cast<FormatConversionChar>(tag_); }
  constexpr LengthMod as_length() const { return static_cast<LengthMod>(tag_ & 0x3F); }
  constexpr Flags as_flags() const { return static_cast<Flags>(tag_ & 0x1F); }

 private:
  uint8_t tag_;
};

struct ConvTagTable {
  uint8_t v[256];
};

constexpr ConvTagTable BuildConvTagTable() {
  constexpr uint8_t kNoTag = 0xFF;
  ConvTagTable t{};
  for (auto& b : t.v) b = kNoTag;
  constexpr char kConvChars[] = "csdioux" "XfFeEgGaAnpv";
  for (int i = 0; kConvChars[i] != '\0'; ++i) {
    t.v[static_cast<uint8_t>(kConvChars[i])] = static_cast<uint8_t>(i);
  }
  // Length modifiers; "hh" and "ll" are recognised by the parser from a repeated letter.
  t.v[static_cast<uint8_t>('h')] = 0x80 | static_cast<uint8_t>(LengthMod::h);
  t.v[static_cast<uint8_t>('l')] = 0x80 | static_cast<uint8_t>(LengthMod::l);
  t.v[static_cast<uint8_t>('L')] = 0x80 | static_cast<uint8_t>(LengthMod::L);
  t.v[static_cast<uint8_t>('j')] = 0x80 | static_cast<uint8_t>(LengthMod::j);
  t.v[static_cast<uint8_t>('z')] = 0x80 | static_cast<uint8_t>(LengthMod::z);
  t.v[static_cast<uint8_t>('t')] = 0x80 | static_cast<uint8_t>(LengthMod::t);
  t.v[static_cast<uint8_t>('q')] = 0x80 | static_cast<uint8_t>(LengthMod::q);
  t.v[static_cast<uint8_t>('-')] = 0xC0 | static_cast<uint8_t>(Flags::kLeft);
  t.v[static_cast<uint8_t>('+')] = 0xC0 | static_cast<uint8_t>(Flags::kShowPos);
  t.v[static_cast<uint8_t>(' ')] = 0xC0 | static_cast<uint8_t>(Flags::kSignCol);
  t.v[static_cast<uint8_t>('#')] = 0xC0 | static_cast<uint8_t>(Flags::kAlt);
  t.v[static_cast<uint8_t>('0')] = 0xC0 | static_cast<uint8_t>(Flags::kZero);
  return t;
}

struct ConvTagHolder {
  static constexpr ConvTagTable value = BuildConvTagTable();
};

constexpr ConvTag GetTagForChar(char c) {
  return ConvTag(ConvTagHolder::value.v[static_cast<uint8_t>(c)]);
}

// What one conversion receives: the bound directive with widths and precisions resolved.
// width and precision are -1 when not given.
class FormatConversionSpecImpl {
 public:
  constexpr FormatConversionSpecImpl() = default;
  constexpr FormatConversionSpecImpl(FormatConversionChar conv, Flags flags, LengthMod length_mod,
                                     int width, int precision)
      : conv_(conv), flags_(flags), length_mod_(length_mod), width_(width),
        precision_(precision) {}

  FormatConversionChar conversion_char() const { return conv_; }
  Flags flags() const { return flags_; }
  LengthMod length_mod() const { return length_mod_; }
  int width() const { return width_; }
  int precision() const { return precision_; }

  bool is_basic() const { return flags_ == Flags::kBasic; }
  bool has_left_flag() const { return FlagsContains(flags_, Flags::kLeft); }
  bool has_show_pos_flag() const { return FlagsContains(flags_, Flags::kShowPos); }
  bool has_sign_col_flag() const { return FlagsContains(flags_, Flags::kSignCol); }
  bool has_alt_flag() const { return FlagsContains(flags_, Flags::kAlt); }
  bool has_zero_flag() const { return FlagsContains(flags_, Flags::kZero); }

  void set_conversion_char(FormatConversionChar c) { conv_ = c; }

 private:
  FormatConversionChar conv_ = FormatConversionChar::kNone;
  Flags flags_ = Flags::kBasic;
  LengthMod length_mod_ = LengthMod::none;
  int width_ = -1;
  int precision_ = -1;
};

// A type-erased destination: an opaque object and a function that writes a piece of text to it.
class FormatRawSinkImpl {
 public:
  using WriteFn = void (*)(void* sink, string_view text);

  FormatRawSinkImpl(void* sink, WriteFn write) : sink_(sink), write_(write) {}

  // Appends to a std::string.
  explicit FormatRawSinkImpl(std::string* s)
      : sink_(s), write_([](void* p, string_view v) { static_cast<std::string*>(p)->append(v); }) {}

  void Write(string_view text) const { write_(sink_, text); }

 private:
  void* sink_;
  WriteFn write_;
};

// The buffered sink of one formatting call. size() counts every character produced.
class FormatSinkImpl {
 public:
  static constexpr size_t kBufferSize = 1024;

  explicit FormatSinkImpl(FormatRawSinkImpl raw) : raw_(raw) {}
  FormatSinkImpl(const FormatSinkImpl&) = delete;
  FormatSinkImpl& operator=(const FormatSinkImpl&) = delete;
  ~FormatSinkImpl() { Flush(); }

  void Flush() {
    if (pos_ == buf_) return;
    raw_.Write(string_view(buf_, static_cast<size_t>(pos_ - buf_)));
    pos_ = buf_;
  }

  // Appends `n` copies of `c`.
  void Append(size_t n, char c);

  void Append(string_view text) {
    size_t n = text.size();
    if (n == 0) return;
    size_ += n;
    if (n >= Avail()) {
      Flush();
      raw_.Write(text);
      return;
    }
    if (n <= kShortCopy) {
      // Short pieces (digits, separators) are the common case; a loop beats a memcpy call.
      for (size_t i = 0; i < n; ++i) pos_[i] = text[i];
    } else {
      __builtin_memcpy(pos_, text.data(), n);
    }
    pos_ += n;
  }

  // Writes `text` cut to `precision` characters (when >= 0) and padded with spaces to `width`
  // (when > 0), on the right when `left` is set.
  void PutPaddedString(string_view text, int width, int precision, bool left);

  size_t size() const { return size_; }

 private:
  static constexpr size_t kShortCopy = 16;

  size_t Avail() const { return static_cast<size_t>(buf_ + kBufferSize - pos_); }

  FormatRawSinkImpl raw_;
  size_t size_ = 0;
  char* pos_ = buf_;
  char buf_[kBufferSize];
};

}  // namespace str_format_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_STR_FORMAT_EXTENSION_H_
