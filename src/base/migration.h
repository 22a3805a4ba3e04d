// Whether the cluster manager lets this task migrate to another machine while it runs:
// tesk::IsTeskTaskMigrationEnabled (declared with the core library's platform hooks), read once
// from TESK_TASK_MIGRATION_ENABLED. Thread-safe.
#ifndef BASE_MIGRATION_H_
#define BASE_MIGRATION_H_

#include "core/base/internal/platform_hooks.h"

namespace tesk {

// True exactly when TESK_TASK_MIGRATION_ENABLED is set to "true"; reads the environment now.
bool ParseMigrationEnabledEnvVar();

}  // namespace tesk

#endif  // BASE_MIGRATION_H_
