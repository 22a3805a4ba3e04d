// Fast checks that bytes are well-formed UTF-8.
//
// Well-formed means the Unicode standard's table of well-formed byte sequences: no overlong forms,
// no surrogates (U+D800..U+DFFF), nothing above U+10FFFF and no sequence cut off at the end.
// Runs of ASCII are skipped a word at a time and long inputs are checked 16 bytes per step with
// SSE. Pure functions: no allocation, safe from any thread.
#ifndef UTIL_UTF8_UTF8_RANGE_H_
#define UTIL_UTF8_UTF8_RANGE_H_

#include <cstddef>
#include <string_view>

namespace utf8_range {

// True when all of `bytes` is well-formed UTF-8 (the empty text is).
bool IsStructurallyValid(std::string_view bytes);

// The length of the longest prefix of `bytes` that is well-formed UTF-8 and ends on a character
// boundary.
size_t SpanStructurallyValid(std::string_view bytes);

}  // namespace utf8_range

#endif  // UTIL_UTF8_UTF8_RANGE_H_
