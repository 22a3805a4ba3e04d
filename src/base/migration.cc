// Whether the cluster manager lets this task migrate; read once from the environment.
#include <cstdlib>
#include <cstring>

#include "base/migration.h"

namespace tesk {

bool ParseMigrationEnabledEnvVar() {
  const char* value = getenv("TESK_TASK_MIGRATION_ENABLED");
  return value != nullptr && strcmp(value, "true") == 0;
}

// Replaces the core library's weak default; always linked (see the base library's link
// interface).
bool IsTeskTaskMigrationEnabled() {
  static const bool enabled = ParseMigrationEnabledEnvVar();
  return enabled;
}

namespace {
// Settles the switch at static initialisation when nothing asked earlier.
[[maybe_unused]] const bool migration_read_at_start = IsTeskTaskMigrationEnabled();
}  // namespace

}  // namespace tesk

extern "C" {
extern const char VornelRuntimeMigrationLinked;
const char VornelRuntimeMigrationLinked = 0;
}
