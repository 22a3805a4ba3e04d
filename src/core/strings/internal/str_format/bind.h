// The formatting engine and its untyped entry points.
//
// FormatUntyped parses the format once, binds each directive to its argument (resolving '*'
// widths and precisions through the arguments) and converts it into a buffered sink. The
// entry points below wrap it for strings, C streams and fixed buffers. Formats are not checked
// here; the typed front end in core/strings/str_format.h checks them at compile time.
#ifndef CORE_STRINGS_INTERNAL_STR_FORMAT_BIND_H_
#define CORE_STRINGS_INTERNAL_STR_FORMAT_BIND_H_

#include <cstdio>
#include <string>

#include "core/strings/internal/str_format/arg.h"
#include "core/strings/internal/str_format/checker.h"
#include "core/strings/internal/str_format/extension.h"
#include "core/strings/string_view.h"
#include "core/types/span.h"

namespace core {
namespace str_format_internal {

// A format string not (yet) tied to argument types.
class UntypedFormatSpecImpl {
 public:
  constexpr UntypedFormatSpecImpl(const char* s) : text_(s) {}  // NOLINT: implicit by design
  constexpr UntypedFormatSpecImpl(string_view s) : text_(s) {}  // NOLINT
  constexpr string_view text() const { return text_; }

 private:
  string_view text_;
};

// Reached only when a format check fails during constant evaluation, where calling a function
// that is not constexpr is the compile error.
void FormatStringDoesNotMatchArguments();

// A format string checked at compile time against the conversion sets of its arguments.
template <FormatConversionCharSet... Convs>
class FormatSpecTemplate : public UntypedFormatSpecImpl {
 public:
  consteval FormatSpecTemplate(const char* s)  // NOLINT: implicit, built from literals
      : UntypedFormatSpecImpl(s) {
    if (!ValidFormatImpl<Convs...>(s)) FormatStringDoesNotMatchArguments();
  }
  consteval FormatSpecTemplate(string_view s)  // NOLINT
      : UntypedFormatSpecImpl(s) {
    if (!ValidFormatImpl<Convs...>(s)) FormatStringDoesNotMatchArguments();
  }
};

// The argument list; entry points take a braced list directly: FormatPack("%d-%s", {7, name}).
using FormatArgs = Span<const FormatArgImpl>;

// Formats into `sink`; false on a bad format, a missing argument or an unsuitable type. Output
// produced before a failure stays in the sink.
bool FormatUntyped(FormatRawSinkImpl raw_sink, UntypedFormatSpecImpl format, FormatArgs args);

// The formatted string; empty when formatting fails.
std::string FormatPack(UntypedFormatSpecImpl format, FormatArgs args);

// Appends to *out; on failure *out is cut back to its previous length.
std::string& AppendPack(std::string* out, UntypedFormatSpecImpl format, FormatArgs args);

// Characters written, or -1 with errno EINVAL (formatting failed), the stream's error (writing
// failed) or EFBIG (more than INT_MAX characters).
int FprintF(std::FILE* output, UntypedFormatSpecImpl format, FormatArgs args);

// As C snprintf: writes at most size - 1 characters and a NUL (when size > 0) and returns the
// length of the full output; -1 with errno EINVAL when formatting fails, or EOVERFLOW when the
// full length exceeds INT_MAX.
int SnprintF(char* output, size_t size, UntypedFormatSpecImpl format, FormatArgs args);

}  // namespace str_format_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_STR_FORMAT_BIND_H_
