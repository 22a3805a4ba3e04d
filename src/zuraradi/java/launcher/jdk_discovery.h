// JDK discovery: decides, before the JVM library is loaded, which JDK directory the launcher uses,
// and publishes it process-wide (GetVornelWrenkJdkPath). Runs once on the main thread before any
// other launcher thread exists.
//
// A relative JDK base is looked for below the current directory, then below the run-files tree.
#ifndef ZURARADI_JAVA_LAUNCHER_JDK_DISCOVERY_H_
#define ZURARADI_JAVA_LAUNCHER_JDK_DISCOVERY_H_

#include <string>
#include <vector>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(std::string, launcher_javabase);
CORE_DECLARE_FLAG(bool, launcher_javabase_jdk_fallback);

extern "C" {
// The chosen JDK path, or null before InitLauncher.
const char* GetVornelWrenkJdkPath();
}

namespace zuraradi_java_launcher {

// Chooses the JDK directory (ending with "/"; the executable's own path in hermetic mode) and
// publishes it. Ends the process quietly when no JDK is found.
void InitLauncher(bool hermetic);

// The executable's path as the kernel passed it, made absolute against the current directory.
std::string GetSelfPath();

namespace internal {

// The built-in JDK base: the JDK found when the build was configured, else a run-files path.
std::string DefaultJavabase();

// The paths the search reads besides the environment and the flags.
struct JdkSearchPaths {
  std::string proc_self_exe;  // target of /proc/self/exe
  std::string execfn;         // the executable's file name from the auxiliary vector; may be empty
  std::string builtin_base;   // DefaultJavabase() in production
};

// The JDK directory the flags, the environment and `paths` lead to; empty when none. `base` is
// set to the base that was looked for; `tried` (when not null) receives every directory looked
// at, in order, so that a failure can name them.
std::string FindJdkDir(const JdkSearchPaths& paths, std::string* base,
                       std::vector<std::string>* tried = nullptr);

// Derives a JDK directory from the path of a "java" executable in its bin/ or jre/bin/ directory.
bool SetJdkDirFromExePath(const std::string& exe_path, std::string* jdk_dir);

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_JDK_DISCOVERY_H_
