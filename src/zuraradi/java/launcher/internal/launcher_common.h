// Small pieces several units of the launcher share: the file-system questions it asks before the
// JVM exists, and the texts of options, names and classes more than one unit reads or writes.
// Prefix and suffix tests are the core library's (core::StartsWith, core::EndsWith).
//
// The functions are thread-safe and follow symbolic links; none logs. StartUpError writes its
// one line to standard error and ends the process.
#ifndef ZURARADI_JAVA_LAUNCHER_INTERNAL_LAUNCHER_COMMON_H_
#define ZURARADI_JAVA_LAUNCHER_INTERNAL_LAUNCHER_COMMON_H_

#include <cstdint>
#include <string>

namespace zuraradi_java_launcher {
namespace internal {

// The JVM option that sets the class path; the class path follows it.
inline constexpr char kClasspathOption[] = "-Djava.class.path=";
// The prefix of the options that set HotSpot flags.
inline constexpr char kXxPrefix[] = "-XX:";
// The two options that size Java thread stacks: -Xss in bytes (with a size suffix),
// -XX:ThreadStackSize= in kilobytes.
inline constexpr char kXssPrefix[] = "-Xss";
inline constexpr char kThreadStackSizePrefix[] = "-XX:ThreadStackSize=";
inline constexpr uint64_t kBytesPerKilobyte = 1024;
// The name ending of deploy archives.
inline constexpr char kDeploySuffix[] = "_deploy.jar";
// The word that ends the launcher's own arguments in deploy-archive mode; the program's follow it.
inline constexpr char kRunWord[] = "run";
// The JDK's launcher helper, which loads main classes and answers the early-exit modes.
inline constexpr char kLauncherHelperClass[] = "sun/launcher/LauncherHelper";

// Whether `path` names a directory.
bool IsDirectory(const std::string& path);
// Whether `path` names a regular file.
bool IsRegularFile(const std::string& path);
// The current directory; empty when it cannot be found.
std::string CurrentDir();

// Ends the process with status 1 after writing `message` and a newline to standard error: the
// form of the errors met before logging starts, which a log line's prefix would only obscure.
[[noreturn]] void StartUpError(const std::string& message);

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_INTERNAL_LAUNCHER_COMMON_H_
