// The address-space limit that start-up applies from --virtual_memory_limit_mb.
#ifndef BASE_RESOURCE_H_
#define BASE_RESOURCE_H_

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(int, virtual_memory_limit_mb);

namespace base {
namespace internal {

// Sets RLIMIT_AS (soft and hard) when the flag is positive; a failure is fatal.
void InitResourceLimits();

}  // namespace internal
}  // namespace base

#endif  // BASE_RESOURCE_H_
