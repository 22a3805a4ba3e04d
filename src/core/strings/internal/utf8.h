// UTF-8 encoding of a single code point.
#ifndef CORE_STRINGS_INTERNAL_UTF8_H_
#define CORE_STRINGS_INTERNAL_UTF8_H_

#include <cstddef>

namespace core {
namespace strings_internal {

// The longest encoding EncodeUTF8Char writes.
inline constexpr size_t kMaxEncodedUTF8Size = 4;

// Writes the UTF-8 form of code_point (1 to 4 bytes) to buffer and returns the count. The caller
// passes at most 0x10FFFF; surrogates are not rejected here.
size_t EncodeUTF8Char(char* buffer, char32_t code_point);

}  // namespace strings_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_UTF8_H_
