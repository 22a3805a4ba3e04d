// HTML escaping of text for preformatted output: &, <, >, " and ' become entities; every other
// byte is copied. Pure functions: thread-safe; EscapeHelper does not allocate.
#ifndef UTIL_HTML_ESCAPE_H_
#define UTIL_HTML_ESCAPE_H_

#include <cstddef>
#include <string>
#include <string_view>

// Escapes `src` into `dst` of `dst_len` bytes and zero-terminates it; returns the output length
// (without the zero). A character is taken only while more bytes remain than its longest
// replacement needs (6, or 7 when quotes get a backslash), so the output is cut at a character
// boundary. With `spaces_for_whitespace` each ASCII whitespace byte becomes a space; with
// `backslash_quotes` the entities of both quotes are preceded by a backslash. A `dst_len` of 0
// writes nothing.
size_t EscapeHelper(const char* src, size_t src_len, char* dst, size_t dst_len,
                    bool spaces_for_whitespace, bool backslash_quotes);

namespace webutil {
namespace html {

// Replaces `*out` with the escaped `text`; whitespace and quotes are kept as such apart from the
// entities.
void EscapeStringForPRE(std::string_view text, std::string* out);

}  // namespace html
}  // namespace webutil

#endif  // UTIL_HTML_ESCAPE_H_
