// Type-safe printf-style formatting.
//
//   std::string s = core::StrFormat("%s has %d items (%.1f%%)", name, count, percent);
//
// The format language is C printf's: flags "-+ #0", width and precision (digits or '*'),
// positional arguments ("%2$s"), length modifiers (accepted and ignored: the argument types are
// known) and the conversions c s d i o u x X f F e E g G a A p, plus v, which prints any value in
// its natural form (%d for integers, %g for doubles, "true"/"false" for bool, the text for
// strings). n is never accepted.
//
// Format strings are checked at compile time against the argument types: a conversion that does
// not suit its argument, a missing argument or a syntax error does not compile. Floating-point
// output is exact and matches the C library digit for digit.
//
// Nothing here has shared state; every call may run on any thread. StrFormat and
// StrAppendFormat allocate for their result; SnprintF, FprintF and PrintF allocate nothing
// except when a %e or %g conversion outside the exact fast range needs more than 512 characters.
#ifndef CORE_STRINGS_STR_FORMAT_H_
#define CORE_STRINGS_STR_FORMAT_H_

#include <cstdio>
#include <string>

#include "core/strings/internal/str_format/arg.h"
#include "core/strings/internal/str_format/bind.h"

namespace core {

// A format string checked against the argument types Args.
template <typename... Args>
using FormatSpec =
    str_format_internal::FormatSpecTemplate<str_format_internal::ArgumentToConv<Args>()...>;

// The formatted text.
template <typename... Args>
[[nodiscard]] std::string StrFormat(const FormatSpec<Args...>& format, const Args&... args) {
  return str_format_internal::FormatPack(format, {str_format_internal::FormatArgImpl(args)...});
}

// Appends the formatted text to *dst and returns *dst.
template <typename... Args>
std::string& StrAppendFormat(std::string* dst, const FormatSpec<Args...>& format,
                             const Args&... args) {
  return str_format_internal::AppendPack(dst, format,
                                         {str_format_internal::FormatArgImpl(args)...});
}

// As C snprintf: at most size - 1 characters and a NUL; returns the full length.
template <typename... Args>
int SnprintF(char* output, size_t size, const FormatSpec<Args...>& format, const Args&... args) {
  return str_format_internal::SnprintF(output, size, format,
                                       {str_format_internal::FormatArgImpl(args)...});
}

// Writes to `output`; the number of characters, or -1 with errno set when writing fails.
template <typename... Args>
int FprintF(std::FILE* output, const FormatSpec<Args...>& format, const Args&... args) {
  return str_format_internal::FprintF(output, format,
                                      {str_format_internal::FormatArgImpl(args)...});
}

// FprintF to standard output.
template <typename... Args>
int PrintF(const FormatSpec<Args...>& format, const Args&... args) {
  return str_format_internal::FprintF(stdout, format,
                                      {str_format_internal::FormatArgImpl(args)...});
}

}  // namespace core

#endif  // CORE_STRINGS_STR_FORMAT_H_
