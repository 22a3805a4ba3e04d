// The flags that choose how start-up locks memory; the same values steer the huge-page options.
#ifndef BASE_MLOCK_FLAGS_H_
#define BASE_MLOCK_FLAGS_H_

#include <string>
#include <string_view>

#include "base/commandlineflags.h"
#include "core/flags/flag.h"

// "", "none", "startup", "all", "executable", "executable-hot" or "executable-all".
CORE_DECLARE_FLAG(std::string, mlock_style);

// Older-style: also lock every file mapping made later in the process's life.
VORNEL_DECLARE_bool(mlock_all_file_mappings);

namespace base {
namespace internal {

// True exactly for "", "none", "all", "startup", "executable", "executable-hot" and
// "executable-all".
bool IsValidMlockStyle(std::string_view style);

}  // namespace internal
}  // namespace base

#endif  // BASE_MLOCK_FLAGS_H_
