// Floating-point conversions of the printf-style formatter: f F e E g G a A (and v, printed as g)
// for `double` values.
//
// The output is exact: every digit is the correctly rounded expansion of the binary value, ties
// rounded to even. Fixed notation is computed exactly for every double with 64- and 128-bit
// integers or, for very large and very small magnitudes, big integers in fixed stack arrays.
// Scientific and general notation use 64/128-bit arithmetic for precisions up to 39 and moderate
// exponents and hand everything else to the C library's snprintf (the only path that may
// allocate, and only when its output exceeds 512 characters).
#ifndef CORE_STRINGS_INTERNAL_STR_FORMAT_FLOAT_CONVERSION_H_
#define CORE_STRINGS_INTERNAL_STR_FORMAT_FLOAT_CONVERSION_H_

#include "core/strings/internal/str_format/extension.h"

namespace core {
namespace str_format_internal {

// Writes `v` per `conv` into `sink`. False only when the conversion is not a floating one (or the
// C library fallback fails).
bool ConvertFloatImpl(double v, const FormatConversionSpecImpl& conv, FormatSinkImpl* sink);

}  // namespace str_format_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_STR_FORMAT_FLOAT_CONVERSION_H_
