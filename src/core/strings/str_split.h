// StrSplit: splitting a text into pieces at delimiters, lazily.
//
//   for (string_view piece : core::StrSplit(text, ',')) ...
//   std::vector<std::string> words =
//       core::StrSplit(line, core::ByAnyChar(" \t"), core::SkipEmpty());
//
// A delimiter is an object with `string_view Find(string_view text, size_t pos) const` that
// returns the next occurrence at or after pos, or an empty view at the end of the text when
// there is none. A char means ByChar. A predicate decides which pieces are kept (AllowEmpty, the
// default, keeps all; SkipEmpty drops empty ones).
//
// Pieces view the text: a splitter over a string_view or an lvalue string must not outlive it;
// a splitter made from an rvalue std::string keeps its own copy of the text.
#ifndef CORE_STRINGS_STR_SPLIT_H_
#define CORE_STRINGS_STR_SPLIT_H_

#include <cstddef>
#include <string>
#include <type_traits>

#include "core/strings/internal/str_split_internal.h"
#include "core/strings/string_view.h"

namespace core {

// Splits at each occurrence of one character.
class ByChar {
 public:
  explicit ByChar(char c) : c_(c) {}
  string_view Find(string_view text, size_t pos) const;

 private:
  char c_;
};

// Splits at each occurrence of any character of a set (the set is copied). An empty set splits
// a text into single characters.
class ByAnyChar {
 public:
  explicit ByAnyChar(string_view delimiters) : delimiters_(delimiters) {}
  string_view Find(string_view text, size_t pos) const;

 private:
  std::string delimiters_;
};

// Splits into chunks of a fixed length (the last one may be shorter). A length of zero or less
// is a fatal error.
class ByLength {
 public:
  explicit ByLength(ptrdiff_t length);
  string_view Find(string_view text, size_t pos) const;

 private:
  ptrdiff_t length_;
};

// Keeps every piece.
struct AllowEmpty {
  bool operator()(string_view) const { return true; }
};

// Drops empty pieces.
struct SkipEmpty {
  bool operator()(string_view piece) const { return !piece.empty(); }
};

namespace strings_internal {

template <typename D>
struct SelectDelimiter {
  using type = D;
};
template <>
struct SelectDelimiter<char> {
  using type = ByChar;
};
template <typename D>
using SelectDelimiterT = typename SelectDelimiter<std::decay_t<D>>::type;

}  // namespace strings_internal

template <typename Delimiter>
strings_internal::Splitter<strings_internal::SelectDelimiterT<Delimiter>, AllowEmpty, string_view>
StrSplit(string_view text, Delimiter d) {
  using D = strings_internal::SelectDelimiterT<Delimiter>;
  return {text, D(d), AllowEmpty()};
}

template <typename Delimiter, typename Predicate>
strings_internal::Splitter<strings_internal::SelectDelimiterT<Delimiter>, Predicate, string_view>
StrSplit(string_view text, Delimiter d, Predicate p) {
  using D = strings_internal::SelectDelimiterT<Delimiter>;
  return {text, D(d), std::move(p)};
}

// An rvalue string is moved into the splitter, so its pieces stay valid while the splitter lives.
template <typename Delimiter, typename String>
  requires std::is_same_v<String, std::string>
strings_internal::Splitter<strings_internal::SelectDelimiterT<Delimiter>, AllowEmpty, std::string>
StrSplit(String&& text, Delimiter d) {
  using D = strings_internal::SelectDelimiterT<Delimiter>;
  return {std::move(text), D(d), AllowEmpty()};
}

template <typename Delimiter, typename Predicate, typename String>
  requires std::is_same_v<String, std::string>
strings_internal::Splitter<strings_internal::SelectDelimiterT<Delimiter>, Predicate, std::string>
StrSplit(String&& text, Delimiter d, Predicate p) {
  using D = strings_internal::SelectDelimiterT<Delimiter>;
  return {std::move(text), D(d), std::move(p)};
}

}  // namespace core

#endif  // CORE_STRINGS_STR_SPLIT_H_
