// StrCat and StrAppend: concatenation of any mix of strings and numbers with one size
// computation and at most one allocation per call.
//
// Each argument becomes a core::AlphaNum: a view of its characters, which for a number lives in
// the AlphaNum's own digit buffer. An AlphaNum therefore must not outlive the full expression
// it was made in, and is not copyable.
//
// Integers print in decimal, floating-point values as "%g" does (six significant digits).
// A single char is rejected at compile time (it would otherwise print as its code); pass a
// string instead.
#ifndef CORE_STRINGS_STR_CAT_H_
#define CORE_STRINGS_STR_CAT_H_

#include <cstring>
#include <initializer_list>
#include <string>

#include "core/strings/numbers.h"
#include "core/strings/string_view.h"

namespace core {

class AlphaNum {
 public:
  // A null pointer gives an empty piece.
  AlphaNum(const char* c_str)  // NOLINT: implicit by design
      : piece_(c_str == nullptr ? string_view() : string_view(c_str, strlen(c_str))) {}
  AlphaNum(string_view pc) : piece_(pc) {}                                  // NOLINT
  AlphaNum(const std::string& str) : piece_(str.data(), str.size()) {}      // NOLINT

  AlphaNum(int x) : piece_(digits_, Digits(x)) {}                 // NOLINT
  AlphaNum(unsigned int x) : piece_(digits_, Digits(x)) {}        // NOLINT
  AlphaNum(long x) : piece_(digits_, Digits(x)) {}                // NOLINT
  AlphaNum(unsigned long x) : piece_(digits_, Digits(x)) {}       // NOLINT
  AlphaNum(long long x) : piece_(digits_, Digits(x)) {}           // NOLINT
  AlphaNum(unsigned long long x) : piece_(digits_, Digits(x)) {}  // NOLINT

  AlphaNum(float f)  // NOLINT
      : piece_(digits_, numbers_internal::SixDigitsToBuffer(f, digits_)) {}
  AlphaNum(double f)  // NOLINT
      : piece_(digits_, numbers_internal::SixDigitsToBuffer(f, digits_)) {}

  AlphaNum(char c) = delete;

  AlphaNum(const AlphaNum&) = delete;
  AlphaNum& operator=(const AlphaNum&) = delete;

  size_t size() const { return piece_.size(); }
  const char* data() const { return piece_.data(); }
  string_view Piece() const { return piece_; }

 private:
  template <typename T>
  size_t Digits(T x) {
    return static_cast<size_t>(numbers_internal::FastIntToBuffer(x, digits_) - digits_);
  }

  string_view piece_;
  char digits_[numbers_internal::kFastToBufferSize];
};

namespace strings_internal {

// Concatenation of any number of pieces; the result's capacity is exactly its size (or the
// string's inline capacity).
std::string CatPieces(std::initializer_list<string_view> pieces);
// Appends any number of pieces to *dest, growing it once, geometrically.
void AppendPieces(std::string* dest, std::initializer_list<string_view> pieces);

}  // namespace strings_internal

inline std::string StrCat() { return std::string(); }
inline std::string StrCat(const AlphaNum& a) { return std::string(a.data(), a.size()); }
std::string StrCat(const AlphaNum& a, const AlphaNum& b);
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c);
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d);

template <typename... AV>
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e, const AV&... args) {
  return strings_internal::CatPieces({a.Piece(), b.Piece(), c.Piece(), d.Piece(), e.Piece(),
                                      static_cast<const AlphaNum&>(args).Piece()...});
}

// Appends the pieces to *dest. A piece may view *dest's own characters.
inline void StrAppend(std::string*) {}
void StrAppend(std::string* dest, const AlphaNum& a);
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b);
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c);
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c,
               const AlphaNum& d);

template <typename... AV>
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c,
               const AlphaNum& d, const AlphaNum& e, const AV&... args) {
  strings_internal::AppendPieces(dest, {a.Piece(), b.Piece(), c.Piece(), d.Piece(), e.Piece(),
                                        static_cast<const AlphaNum&>(args).Piece()...});
}

}  // namespace core

#endif  // CORE_STRINGS_STR_CAT_H_
