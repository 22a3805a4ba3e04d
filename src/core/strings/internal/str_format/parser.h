// The format-string parser, shared by the formatting engine (at run time) and by the format
// checker (at compile time): every function here is constexpr and allocation-free.
//
// ParseFormatString walks the text once, handing literal pieces and parsed directives to a
// consumer that binds them to arguments; the consumer decides what a bound directive does.
#ifndef CORE_STRINGS_INTERNAL_STR_FORMAT_PARSER_H_
#define CORE_STRINGS_INTERNAL_STR_FORMAT_PARSER_H_

#include <string>

#include "core/strings/internal/str_format/extension.h"
#include "core/strings/string_view.h"

namespace core {
namespace str_format_internal {

// One parsed directive, not yet bound to arguments. width and precision: -1 = not given,
// n >= 0 = written in the format, below -1 = taken from argument k (1-based), stored as -k-1.
struct UnboundConversion {
  int arg_position = 0;
  int width = -1;
  int precision = -1;
  Flags flags = Flags::kBasic;
  LengthMod length_mod = LengthMod::none;
  FormatConversionChar conv = FormatConversionChar::kNone;

  constexpr bool is_basic() const { return flags == Flags::kBasic; }
  static constexpr bool TakenFromArg(int v) { return v < -1; }
  static constexpr int ArgOf(int v) { return -v - 1; }
};

namespace parser_internal {

// Digits a width, precision or position may have; a longer number is a syntax error because its
// next digit is left as the current character, which no later step accepts.
inline constexpr int kMaxDigits = 9;

class Cursor {
 public:
  constexpr Cursor(const char* p, const char* end) : p_(p), end_(end) {}
  // Reads the next character into c; false at the end of input.
  constexpr bool Next(char& c) {
    if (p_ == end_) return false;
    c = *p_++;
    return true;
  }
  constexpr const char* pos() const { return p_; }

 private:
  const char* p_;
  const char* end_;
};

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `c` holds the first digit. Reads at most kMaxDigits digits in all, then one more character
// into c unconditionally. Returns false at the end of input.
constexpr bool ParseDigits(Cursor& in, char& c, int& value) {
  value = c - '0';
  for (int n = 1; n < kMaxDigits; ++n) {
    if (!in.Next(c)) return false;
    if (!IsDigit(c)) return true;
    value = value * 10 + (c - '0');
  }
  return in.Next(c);
}

// '*' has been read: the argument of a width or precision, as the encoded -k-1.
template <bool kPositional>
constexpr bool ConsumeStar(Cursor& in, char& c, int& out, int* next_arg) {
  if (!in.Next(c)) return false;
  if constexpr (kPositional) {
    if (c < '1' || c > '9') return false;
    int k = 0;
    if (!ParseDigits(in, c, k) || c != '$') return false;
    out = -k - 1;
    return in.Next(c);
  } else {
    out = -(++*next_arg) - 1;
    return true;
  }
}

}  // namespace parser_internal

// Parses one directive whose text starts at `p` (after the '%'). Returns the position after it,
// or nullptr on a syntax error. In the sequential form, a width followed by '$' switches the whole
// call to positional mode (*next_arg becomes -1) when no argument was consumed yet.
template <bool kPositional>
constexpr const char* ConsumeConversion(const char* p, const char* end, UnboundConversion* conv,
                                        int* next_arg) {
  using parser_internal::IsDigit;
  using parser_internal::ParseDigits;
  parser_internal::Cursor in(p, end);
  char c = 0;
  if (!in.Next(c)) return nullptr;

  if constexpr (kPositional) {
    if (c < '1' || c > '9') return nullptr;
    if (!ParseDigits(in, c, conv->arg_position) || c != '$') return nullptr;
    if (!in.Next(c)) return nullptr;
  }

  if (c < 'A') {
    while (GetTagForChar(c).is_flags()) {
      conv->flags = conv->flags | GetTagForChar(c).as_flags() | Flags::kNonBasic;
      if (!in.Next(c)) return nullptr;
    }
    if (c >= '1' && c <= '9') {
      int width = 0;
      if (!ParseDigits(in, c, width)) return nullptr;
      if constexpr (!kPositional) {
        if (c == '$') {
          if (*next_arg != 0) return nullptr;
          *next_arg = -1;
          *conv = UnboundConversion();
          return ConsumeConversion<true>(p, end, conv, next_arg);
        }
      }
      conv->width = width;
      conv->flags = conv->flags | Flags::kNonBasic;
    } else if (c == '*') {
      if (!parser_internal::ConsumeStar<kPositional>(in, c, conv->width, next_arg)) return nullptr;
      conv->flags = conv->flags | Flags::kNonBasic;
    }
    if (c == '.') {
      conv->flags = conv->flags | Flags::kNonBasic;
      if (!in.Next(c)) return nullptr;
      if (IsDigit(c)) {
        if (!ParseDigits(in, c, conv->precision)) return nullptr;
      } else if (c == '*') {
        if (!parser_internal::ConsumeStar<kPositional>(in, c, conv->precision, next_arg)) {
          return nullptr;
        }
      } else {
        conv->precision = 0;
      }
    }
  }

  ConvTag tag = GetTagForChar(c);
  if (c == 'v' && !conv->is_basic()) return nullptr;
  if (!tag.is_conv()) {
    if (!tag.is_length()) return nullptr;
    LengthMod mod = tag.as_length();
    if (!in.Next(c)) return nullptr;
    if (c == 'h' && mod == LengthMod::h) {
      mod = LengthMod::hh;
      if (!in.Next(c)) return nullptr;
    } else if (c == 'l' && mod == LengthMod::l) {
      mod = LengthMod::ll;
      if (!in.Next(c)) return nullptr;
    }
    tag = GetTagForChar(c);
    if (c == 'v' || !tag.is_conv()) return nullptr;
    conv->length_mod = mod;
  }
  conv->conv = tag.as_conv();
  if constexpr (!kPositional) conv->arg_position = ++*next_arg;
  return in.pos();
}

// Walks `format`, calling consumer.Append(string_view) for literal text and
// consumer.ConvertOne(const UnboundConversion&) for each directive. Returns false on a syntax
// error or when the consumer refuses a directive.
template <typename Consumer>
constexpr bool ParseFormatString(string_view format, Consumer& consumer) {
  int next_arg = 0;
  const char* p = format.data();
  const char* const end = p + format.size();
  while (p != end) {
    const char* percent =
        std::char_traits<char>::find(p, static_cast<size_t>(end - p), '%');
    if (percent == nullptr) {
      consumer.Append(string_view(p, static_cast<size_t>(end - p)));
      return true;
    }
    consumer.Append(string_view(p, static_cast<size_t>(percent - p)));
    p = percent + 1;
    if (p == end) return false;

    ConvTag tag = GetTagForChar(*p);
    if (tag.is_conv()) {
      // Basic directive: '%' directly followed by the conversion character.
      if (next_arg < 0) return false;
      UnboundConversion conv;
      conv.conv = tag.as_conv();
      conv.arg_position = ++next_arg;
      if (!consumer.ConvertOne(conv)) return false;
      ++p;
      continue;
    }
    if (*p == '%') {
      consumer.Append(string_view("%", 1));
      ++p;
      continue;
    }
    UnboundConversion conv;
    p = next_arg < 0 ? ConsumeConversion<true>(p, end, &conv, &next_arg)
                     : ConsumeConversion<false>(p, end, &conv, &next_arg);
    if (p == nullptr) return false;
    if (!consumer.ConvertOne(conv)) return false;
  }
  return true;
}

}  // namespace str_format_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_STR_FORMAT_PARSER_H_
