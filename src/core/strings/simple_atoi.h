// core::SimpleAtoi: the whole of a text as a decimal 32-bit integer, for settings read from the
// environment and the like. A pure function; any thread may call it.
#ifndef CORE_STRINGS_SIMPLE_ATOI_H_
#define CORE_STRINGS_SIMPLE_ATOI_H_

#include <cstdint>

#include "core/strings/numbers.h"
#include "core/strings/string_view.h"

namespace core {

// As numbers_internal::safe_strto32_base with base 10: ASCII whitespace around the number is
// ignored, a sign may lead; false unless the whole text is one number in range.
inline bool SimpleAtoi(string_view str, int32_t* out) {
  return numbers_internal::safe_strto32_base(str, out, 10);
}

}  // namespace core

#endif  // CORE_STRINGS_SIMPLE_ATOI_H_
