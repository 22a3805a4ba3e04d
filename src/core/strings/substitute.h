// Positional templates: "$0" .. "$9" name the arguments, "$$" is a literal '$'.
//
// Arguments are anything core::AlphaNum accepts (strings, integers, floating-point values).
// A malformed template (a '$' at the end or before anything other than a digit or '$', or a
// digit naming a missing argument) produces nothing at all and reports nothing. Only single
// digits exist: "$10" is argument 1 followed by the character '0'.
#ifndef CORE_STRINGS_SUBSTITUTE_H_
#define CORE_STRINGS_SUBSTITUTE_H_

#include <string>

#include "core/strings/str_cat.h"
#include "core/strings/string_view.h"

namespace core {
namespace substitute_internal {

// The most arguments a template can name.
inline constexpr size_t kMaxArgs = 10;

// Appends format expanded with args[0..count) to *output, or nothing when format is malformed.
void SubstituteAndAppendArray(std::string* output, string_view format, const string_view* args,
                              size_t count);

template <typename... A>
void SubstituteAndAppendAlphaNums(std::string* output, string_view format, const A&... args) {
  const string_view views[] = {args.Piece()..., string_view()};
  SubstituteAndAppendArray(output, format, views, sizeof...(args));
}

}  // namespace substitute_internal

template <typename... Args>
void SubstituteAndAppend(std::string* output, string_view format, const Args&... args) {
  static_assert(sizeof...(Args) <= substitute_internal::kMaxArgs, "at most ten arguments");
  substitute_internal::SubstituteAndAppendAlphaNums(output, format,
                                                    static_cast<const AlphaNum&>(args)...);
}

template <typename... Args>
std::string Substitute(string_view format, const Args&... args) {
  std::string result;
  SubstituteAndAppend(&result, format, args...);
  return result;
}

}  // namespace core

#endif  // CORE_STRINGS_SUBSTITUTE_H_
