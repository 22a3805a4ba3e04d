// Obsolete JVM flags: the -XX: options that a JDK no longer accepts, in one list for every JDK and
// one more for JDK major versions above 16. Launch removes them from the option list before it
// adds its own defaults, so only options from the command line or the start-up steps are removed.
//
// The name lists are constant; the functions keep no state and are thread-safe.
#ifndef ZURARADI_JAVA_LAUNCHER_OBSOLETE_FLAGS_H_
#define ZURARADI_JAVA_LAUNCHER_OBSOLETE_FLAGS_H_

#include <cstdint>

#include "zuraradi/java/launcher/jvm_options.h"

namespace zuraradi_java_launcher {
namespace internal {

// Whether `option` is exactly "-XX:", an optional "+" or "-", an obsolete name for
// `jdk_major_version` and optionally "=" with a value on one line. Null reads as "".
bool MatchObsoleteFlags(int32_t jdk_major_version, const char* option);

// Removes (and frees) every option MatchObsoleteFlags accepts; the others keep their order.
void RemoveObsoleteFlags(JvmOptions* options, int32_t jdk_major_version);

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_OBSOLETE_FLAGS_H_
