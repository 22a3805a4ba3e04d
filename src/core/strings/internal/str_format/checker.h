// The compile-time format checker: runs the formatter's own parser over a format string and
// binds every directive against the conversion sets of the argument types, exactly as the
// engine does at run time, so a format accepted here cannot fail later for a type reason.
#ifndef CORE_STRINGS_INTERNAL_STR_FORMAT_CHECKER_H_
#define CORE_STRINGS_INTERNAL_STR_FORMAT_CHECKER_H_

#include "core/strings/internal/str_format/extension.h"
#include "core/strings/internal/str_format/parser.h"
#include "core/strings/string_view.h"

namespace core {
namespace str_format_internal {

namespace checker_internal {

class ArgChecker {
 public:
  constexpr ArgChecker(const FormatConversionCharSet* convs, int count)
      : convs_(convs), count_(count) {}

  constexpr void Append(string_view) {}

  constexpr bool ConvertOne(const UnboundConversion& conv) const {
    if (conv.arg_position < 1 || conv.arg_position > count_) return false;
    if (!conv.is_basic()) {
      if (!StarOk(conv.width) || !StarOk(conv.precision)) return false;
    }
    return Contains(convs_[conv.arg_position - 1], conv.conv);
  }

 private:
  constexpr bool StarOk(int encoded) const {
    if (!UnboundConversion::TakenFromArg(encoded)) return true;
    int k = UnboundConversion::ArgOf(encoded);
    return k >= 1 && k <= count_ && Contains(convs_[k - 1], FormatConversionChar::kNone);
  }

  const FormatConversionCharSet* convs_;
  int count_;
};

}  // namespace checker_internal

// True when `format` parses and every directive suits the argument it binds to.
template <FormatConversionCharSet... Convs>
constexpr bool ValidFormatImpl(string_view format) {
  constexpr FormatConversionCharSet kConvs[] = {Convs..., 0};
  checker_internal::ArgChecker checker(kConvs, static_cast<int>(sizeof...(Convs)));
  return ParseFormatString(format, checker);
}

}  // namespace str_format_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_STR_FORMAT_CHECKER_H_
