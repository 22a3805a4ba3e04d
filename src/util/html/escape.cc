/*
 * Replaces the five HTML special characters with entities in one pass, writing into a buffer of
 * fixed size. The string version sizes its output for the worst case, runs the same loop without
 * options and trims the result to the returned length.
 */
#include "util/html/escape.h"

#include <algorithm>
#include <cstring>

#include "core/strings/ascii.h"

namespace {

// The longest replacement: "&quot;", and "\&quot;" with backslashed quotes.
constexpr size_t kLongestEntity = 6;
constexpr size_t kLongestBackslashedEntity = 7;
constexpr size_t kBytesPerInputByte = kLongestEntity;

// Appends `text` at `dst + *used`.
void Put(const char* text, char* dst, size_t* used) {
  const size_t n = strlen(text);
  memcpy(dst + *used, text, n);
  *used += n;
}

}  // namespace

size_t EscapeHelper(const char* src, size_t src_len, char* dst, size_t dst_len,
                    bool spaces_for_whitespace, bool backslash_quotes) {
  if (dst_len == 0) return 0;
  const size_t reserve = backslash_quotes ? kLongestBackslashedEntity : kLongestEntity;
  size_t used = 0;
  // Each step adds at most `reserve` bytes while more than that remain, so the subtraction cannot
  // wrap and a byte is left for the zero. With 10 bytes and a reserve of 6, four plain characters
  // are taken.
  for (size_t i = 0; i < src_len && dst_len - used > reserve; ++i) {
    const char c = src[i];
    switch (c) {
      case '&': Put("&amp;", dst, &used); break;
      case '<': Put("&lt;", dst, &used); break;
      case '>': Put("&gt;", dst, &used); break;
      case '"': Put(backslash_quotes ? "\\&quot;" : "&quot;", dst, &used); break;
      case '\'': Put(backslash_quotes ? "\\&#39;" : "&#39;", dst, &used); break;
      default:
        dst[used++] =
            spaces_for_whitespace && core::ascii_isspace(static_cast<unsigned char>(c)) ? ' ' : c;
    }
  }
  const size_t length = std::min(used, dst_len - 1);
  dst[length] = '\0';
  return length;
}

namespace webutil {
namespace html {

void EscapeStringForPRE(std::string_view text, std::string* out) {
  out->clear();
  // Before each character at least 7 bytes remain, more than the reserve of 6, so no text is cut.
  out->resize(kBytesPerInputByte * text.size() + 1);
  const size_t n = EscapeHelper(text.data(), text.size(), out->data(), out->size(),
                                /*spaces_for_whitespace=*/false, /*backslash_quotes=*/false);
  out->resize(n);
}

}  // namespace html
}  // namespace webutil
