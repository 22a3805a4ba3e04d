// Unicode property sets named as in \p{...}, answered by the system's ICU. ICU is loaded on the
// first lookup, so a program that never asks for a property pays nothing for it at start-up.
// Thread-safe; allocates.

#ifndef REX_INTERNAL_UNICODE_PROPERTY_H_
#define REX_INTERNAL_UNICODE_PROPERTY_H_

#include <string_view>
#include <vector>

#include "rex/unicode_groups.h"

namespace rex::internal {

enum class PropertyLookup {
  kFound,
  kUnknownName,     // ICU does not know the property
  kIcuUnavailable,  // ICU could not be loaded (an ERROR line says why, once)
};

// Fills `ranges` with the code-point ranges of property `name` (UTF-8, without the braces,
// e.g. "Greek" or "L"), in increasing order.
PropertyLookup UnicodePropertyRanges(std::string_view name, std::vector<URange32>* ranges);

}  // namespace rex::internal

#endif  // REX_INTERNAL_UNICODE_PROPERTY_H_
