// Conversion of a C errno value into a status with a canonical code. Thread-safe.
#ifndef UTIL_TASK_ERRNO_MAPPING_H_
#define UTIL_TASK_ERRNO_MAPPING_H_

#include <string_view>

#include "core/status/status.h"

namespace util {

// OK for 0; otherwise "<message>: <system text of the error>" with the canonical code of the
// error (UNKNOWN for values above 126 and negative ones).
core::Status ErrnoToCanonicalStatus(int error_number, std::string_view message);

}  // namespace util

#endif  // UTIL_TASK_ERRNO_MAPPING_H_
