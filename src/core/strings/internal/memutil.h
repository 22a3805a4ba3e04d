// Byte-range helpers shared by the string utilities.
#ifndef CORE_STRINGS_INTERNAL_MEMUTIL_H_
#define CORE_STRINGS_INTERNAL_MEMUTIL_H_

#include <cstddef>

namespace core {
namespace strings_internal {

// Compares n bytes ignoring ASCII case: 0 when equal, otherwise the difference of the lowercased
// bytes (as unsigned values) at the first position where they differ.
int memcasecmp(const char* a, const char* b, size_t n);

}  // namespace strings_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_MEMUTIL_H_
