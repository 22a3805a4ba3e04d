// StrError: the C library's text for an error number, thread-safe and leaving errno unchanged.
// Allocates (it returns a std::string), so it is not for signal handlers.
#ifndef CORE_BASE_INTERNAL_STRERROR_H_
#define CORE_BASE_INTERNAL_STRERROR_H_

#include <string>

namespace core {
namespace base_internal {

// Numbers 0 to kStrErrorTableSize - 1 come from a table built once; others are formatted per call.
inline constexpr int kStrErrorTableSize = 135;

std::string StrError(int errnum);

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_STRERROR_H_
