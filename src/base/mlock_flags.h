// The page-locking style that start-up applies.
#ifndef BASE_MLOCK_FLAGS_H_
#define BASE_MLOCK_FLAGS_H_

#include <string>
#include <string_view>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(std::string, mlock_style);

namespace base {
namespace internal {

// True exactly for "", "none", "all", "startup", "executable", "executable-hot" and
// "executable-all".
bool IsValidMlockStyle(std::string_view style);

}  // namespace internal
}  // namespace base

#endif  // BASE_MLOCK_FLAGS_H_
