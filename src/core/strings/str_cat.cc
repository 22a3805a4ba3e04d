/*
 * Joins text with one resize: the piece sizes are summed, the string is resized to the total, and
 * the characters are copied in. StrCat with two or more arguments builds a new string through
 * CatPieces; StrAppend with two or more pieces uses AppendPieces, which first checks for pieces
 * that view the destination. The copy checks no bounds, so the sum and the copy must run over the
 * same pieces.
 */
#include "core/strings/str_cat.h"

#include <cstdint>
#include <cstring>

#include "core/strings/internal/resize_uninitialized.h"

namespace core {
namespace {

size_t TotalSize(std::initializer_list<string_view> pieces) {
  size_t total = 0;
  for (string_view p : pieces) total += p.size();
  return total;
}

char* CopyPieces(char* out, std::initializer_list<string_view> pieces) {
  for (string_view p : pieces) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (p.empty()) continue;
    memcpy(out, p.data(), p.size());
    out += p.size();
  }
  return out;
}

// True when a non-empty piece views characters of s. Growing s may move those characters, so
// such pieces are copied out before s changes.
bool ViewsInto(const std::string& s, std::initializer_list<string_view> pieces) {
  const auto begin = reinterpret_cast<uintptr_t>(s.data());
  const uintptr_t end = begin + s.size();
  for (string_view p : pieces) {
    if (p.empty()) continue;
    const auto p_begin = reinterpret_cast<uintptr_t>(p.data());
    // Overlap of half-open ranges: with s at 100 to 130, a piece at 120 to 123 matches and one
    // starting at 130 does not.
    if (p_begin < end && begin < p_begin + p.size()) return true;
  }
  return false;
}

}  // namespace

namespace strings_internal {

std::string CatPieces(std::initializer_list<string_view> pieces) {
  std::string result;
  ResizeUninitializedTraits::Resize(&result, TotalSize(pieces));
  CopyPieces(result.data(), pieces);
  return result;
}

void AppendPieces(std::string* dest, std::initializer_list<string_view> pieces) {
  if (ViewsInto(*dest, pieces)) {
    // The join finishes in a temporary while *dest is still unchanged.
    dest->append(CatPieces(pieces));
    return;
  }
  const size_t old_size = dest->size();
  STLStringResizeUninitializedAmortized(dest, old_size + TotalSize(pieces));
  // data() is read after the resize, which may have moved the buffer.
  CopyPieces(dest->data() + old_size, pieces);
}

}  // namespace strings_internal

std::string StrCat(const AlphaNum& a, const AlphaNum& b) {
  return strings_internal::CatPieces({a.Piece(), b.Piece()});
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c) {
  return strings_internal::CatPieces({a.Piece(), b.Piece(), c.Piece()});
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d) {
  return strings_internal::CatPieces({a.Piece(), b.Piece(), c.Piece(), d.Piece()});
}

// std::string::append accepts a source inside the string itself, so this path needs no ViewsInto
// check.
void StrAppend(std::string* dest, const AlphaNum& a) { dest->append(a.data(), a.size()); }

void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b) {
  strings_internal::AppendPieces(dest, {a.Piece(), b.Piece()});
}

void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c) {
  strings_internal::AppendPieces(dest, {a.Piece(), b.Piece(), c.Piece()});
}

void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c,
               const AlphaNum& d) {
  strings_internal::AppendPieces(dest, {a.Piece(), b.Piece(), c.Piece(), d.Piece()});
}

}  // namespace core
