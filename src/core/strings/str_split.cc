/*
 * Finds the next cut at or after a position when splitting by one character, by a set or by
 * length. An empty result before the end cuts without consuming a character, while one at the end
 * means there is no further cut.
 */
#include "core/strings/str_split.h"

#include "core/base/internal/raw_logging.h"

namespace core {
namespace {

// The "not found" result: an empty view at the end of the text.
string_view EndOf(string_view text) { return string_view(text.data() + text.size(), 0); }

}  // namespace

string_view ByChar::Find(string_view text, size_t pos) const {
  const size_t found = text.find(c_, pos);
  if (found == string_view::npos) return EndOf(text);
  return text.substr(found, 1);
}

string_view ByAnyChar::Find(string_view text, size_t pos) const {
  if (delimiters_.empty()) {
    // Splits between every two characters.
    if (text.empty()) return string_view(text.data(), 0);
    // For abc at pos 2 this is the end of the text, so c is the last piece.
    return string_view(text.data() + pos + 1, 0);
  }
  const size_t found = text.find_first_of(delimiters_, pos);
  if (found == string_view::npos) return EndOf(text);
  return text.substr(found, 1);
}

ByLength::ByLength(ptrdiff_t length) : length_(length) { RAW_CHECK(length > 0, ""); }

string_view ByLength::Find(string_view text, size_t pos) const {
  // Keeps the subtraction below from wrapping.
  if (pos > text.size()) pos = text.size();
  const auto length = static_cast<size_t>(length_);
  // With abcd and length 2, pos 2 leaves exactly 2 characters, so no empty piece follows cd.
  if (text.size() - pos <= length) return EndOf(text);
  return string_view(text.data() + pos + length, 0);
}

}  // namespace core
