// Obsolete JVM flags: the -XX: options that a JDK no longer accepts, as two patterns, one for every
// JDK and one more for JDK major versions above 16. Launch removes them from the option list before
// it adds its own defaults, so only options from the command line or the start-up steps are removed.
//
// An option is matched against a pattern only when its flag name is one of the pattern's names (a
// sorted table built from the pattern text at compile time); each pattern is compiled on its first
// such match, once per process, and kept until the process ends. The functions are safe from any
// thread. Matching allocates.
#ifndef ZURARADI_JAVA_LAUNCHER_OBSOLETE_FLAGS_H_
#define ZURARADI_JAVA_LAUNCHER_OBSOLETE_FLAGS_H_

#include <cstdint>

#include "zuraradi/java/launcher/jvm_options.h"

namespace zuraradi_java_launcher {
namespace internal {

// The pattern texts: "\-XX:[+-]?(" the names joined by "|" ")(=.*)?", matched against the whole
// option.
extern const char kObsoleteFlagsPattern[];
extern const char kObsoleteFlagsPatternJDK17[];

// Whether `option` as a whole matches the pattern for versions above 16 (when
// `jdk_major_version` is above 16) or the pattern for every version. Null reads as "".
bool MatchObsoleteFlags(int32_t jdk_major_version, const char* option);

// Removes (and frees) every option MatchObsoleteFlags accepts; the others keep their order.
// Logs nothing.
void RemoveObsoleteFlags(JvmOptions* options, int32_t jdk_major_version);

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_OBSOLETE_FLAGS_H_
