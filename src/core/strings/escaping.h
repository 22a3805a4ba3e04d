// C-style escaping and unescaping of byte strings, and Base64 decoding.
//
// All functions work on bytes (no encoding is assumed) and never fail on escaping. Unescaping
// and decoding report the first problem and stop; nothing is logged.
#ifndef CORE_STRINGS_ESCAPING_H_
#define CORE_STRINGS_ESCAPING_H_

#include <string>

#include "core/strings/string_view.h"

namespace core {

// Escapes src for a C string literal: \t \n \r \" \' \\ as two-character escapes, other
// printable ASCII as itself, every other byte as a backslash and three octal digits.
std::string CEscape(string_view src);

// Like CEscape, but other bytes become \x and two lowercase hex digits; a hex digit that directly
// follows such an escape is escaped too, so the text reads back unambiguously.
std::string CHexEscape(string_view src);

// Undoes C escapes (\a \b \f \n \r \t \v \\ \? \' \", octal \ooo, hex \x.., \uXXXX and
// \UXXXXXXXX written as UTF-8). Returns true with the bytes in *dest; on failure returns false,
// stores the reason in *error when error is not null, and *dest holds unspecified partial output.
// source may view *dest's own characters (unescaping in place).
bool CUnescape(string_view source, std::string* dest, std::string* error);
inline bool CUnescape(string_view source, std::string* dest) {
  return CUnescape(source, dest, nullptr);
}

// Decodes standard Base64 (A-Z a-z 0-9 + /). Whitespace is skipped, '=' or '.' pad the end and
// may be left out, but when present their number must match the data. Returns false and clears
// *dest on malformed input.
bool Base64Unescape(string_view src, std::string* dest);

}  // namespace core

#endif  // CORE_STRINGS_ESCAPING_H_
