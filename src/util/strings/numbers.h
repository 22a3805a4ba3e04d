// 32-bit integer parsing with strtol semantics, decimal text with thousands separators, and
// strdup_with_new. Thread-safe (errno is the calling thread's).
#ifndef UTIL_STRINGS_NUMBERS_H_
#define UTIL_STRINGS_NUMBERS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// strtol narrowed to 32 bits: out-of-range results saturate with errno ERANGE; otherwise errno is
// left as the caller had it.
int32_t strto32_adapter(const char* nptr, char** endptr, int base);

// A new[]-allocated copy of the zero-terminated string (null for null).
char* strdup_with_new(const char* str);

namespace strings {

// Parses the longest integer prefix of `text` as strto32_adapter does; stores the number of bytes
// consumed in *consumed when it is not null. A base strtol refuses (other than 0 and 2 to 36)
// consumes nothing.
int32_t ParseInt32Prefix(std::string_view text, size_t* consumed, int base);

// The decimal text of `value` with ',' between groups of three digits counted from the right
// ("-1,234,567").
std::string SimpleItoaWithCommas(int64_t value);

}  // namespace strings

#endif  // UTIL_STRINGS_NUMBERS_H_
