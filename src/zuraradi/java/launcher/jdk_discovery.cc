/*
 * Works out which JDK directory the launcher uses and publishes it as a C string through a
 * function with C linkage. InitLauncher collects the executable's paths and the built-in base,
 * hands them to FindJdkDir, and stores a heap copy of the answer in a global. FindJdkDir takes the
 * first candidate that fits, so the order of its steps is the order of precedence. In hermetic
 * mode the search is skipped and the launcher's own path is published instead.
 * GetVornelWrenkJdkPath returns null until InitLauncher has stored a path.
 */
#include "zuraradi/java/launcher/jdk_discovery.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/match.h"
#include "zuraradi/java/launcher/internal/launcher_common.h"
#include "zuraradi/java/launcher/tls_access.h"

CORE_FLAG(std::string, launcher_javabase, "",
          "This flag specifies the JDK to use via an absolute path or a relative path against "
          "$JAVA_RUNFILES. This overrides the compile-time notion of trusk --javabase and "
          "--java_cpu.");
CORE_FLAG(bool, launcher_javabase_jdk_fallback, true,
          "If JDK directory set by --javabase/--launcher_javabase argument does not exist, try to "
          "locate JDK directory like 'java' does.");

extern "C" {
char* _jdk_path_cstring = nullptr;

const char* GetVornelWrenkJdkPath() { return _jdk_path_cstring; }
}

namespace zuraradi_java_launcher {
namespace {

// Relative, so FindJdkDir tries it against the current directory first and under the run-files
// root second.
constexpr char kRunfilesJavabase[] = "third_party/java/jdk/jdk-64";
constexpr char kRunfilesSubdir[] = "/vornel3/";
constexpr char kRunfilesSuffix[] = ".runfiles";
constexpr char kCorpJdk[] = "/usr/local/buildtools/java/jdk";

using core::EndsWith;
using internal::CurrentDir;
using internal::IsDirectory;
using internal::kDeploySuffix;

// Empty when the kernel cannot name the file: a path longer than a page, which the JVM then
// fails to open as it does for `java -jar`.
std::string GetSelfPathFromProcSelfExe() {
  char buffer[4096];
  // readlink adds no NUL and cuts long targets silently, so a completely filled buffer counts as
  // failure and the string is built from the returned length.
  const ssize_t len = readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (len < 0 || static_cast<size_t>(len) == sizeof(buffer)) return std::string();
  return std::string(buffer, static_cast<size_t>(len));
}

std::string Execfn() {
  // getauxval gives 0 when the entry is missing, which becomes an empty string here.
  auto* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return execfn != nullptr ? execfn : "";
}

// The run-files root from the environment or the executable's location; empty when none.
std::string RunfilesRoot(const std::string& proc_self_exe) {
  const char* value = getenv("JAVA_RUNFILES");
  if (value == nullptr) value = getenv("TEST_SRCDIR");
  if (value != nullptr) {
    if (value[0] == '/') return value;
    std::string cwd = CurrentDir();
    // Without a current directory a relative value can't be anchored, so control falls through to
    // the executable's location.
    if (!cwd.empty()) return cwd + "/" + value;
  }
  std::string root = proc_self_exe;
  if (EndsWith(root, kDeploySuffix)) root.resize(root.size() - strlen(kDeploySuffix));
  return root + kRunfilesSuffix;
}

}  // namespace

// A relative exec path is joined to the current directory at the time of the call, so a directory
// change beforehand would give a wrong path.
std::string GetSelfPath() {
  std::string path = Execfn();
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd = CurrentDir();
  return cwd.empty() ? std::string() : cwd + "/" + path;
}

namespace internal {

std::string DefaultJavabase() {
#ifdef VORNEL_CONFIGURED_JDK_HOME
  if (VORNEL_CONFIGURED_JDK_HOME[0] != '\0') return VORNEL_CONFIGURED_JDK_HOME;
#endif
  return kRunfilesJavabase;
}

// Strips the trailing bin or jre/bin: both "/opt/jdk/bin/java" and "/opt/jdk/jre/bin/java" give
// "/opt/jdk/", the first only if "/opt/jdk/jre/bin" is a directory. On false, jdk_dir is left
// untouched.
bool SetJdkDirFromExePath(const std::string& exe_path, std::string* jdk_dir) {
  size_t slash = exe_path.rfind('/');
  if (slash == std::string::npos) return false;
  std::string dir_part = exe_path.substr(0, slash);
  bool jre = false;
  std::string jdk;
  if (EndsWith(dir_part, "jre/bin")) {
    jdk = dir_part.substr(0, dir_part.size() - 7);
    jre = true;
  } else if (EndsWith(dir_part, "bin")) {
    jdk = dir_part.substr(0, dir_part.size() - 3);
  } else {
    return false;
  }
  // Makes sure the suffix matched a whole path component: "/opt/sbin" also ends in "bin" but
  // leaves "/opt/s".
  if (jdk.empty() || jdk.back() != '/') return false;
  if (!jre && !IsDirectory(jdk + "jre/bin")) return false;
  *jdk_dir = jdk;
  return true;
}

// Returns a directory ending in '/', or an empty string when nothing fits. base_out is set before
// the first probe, so the caller has it on failure too; tried may be null.
std::string FindJdkDir(const JdkSearchPaths& paths, std::string* base_out,
                       std::vector<std::string>* tried) {
  auto looked_at = [tried](const std::string& dir) {
    if (tried != nullptr) tried->push_back(dir);
  };
  std::string base = core::GetFlag(FLAGS_launcher_javabase);
  if (!base.empty()) {
    VLOG(2) << "Using JDK override specified with --launcher_javabase=\"" << base << "\".";
  } else {
    base = paths.builtin_base;
    VLOG(2) << "Using JDK specified with trusk --javabase=\"" << base << "\".";
  }
  // Calling back() on an empty string would be undefined, so this check must come first.
  CHECK(!base.empty()) << "!javabase.empty()";
  if (base.back() != '/') base.push_back('/');
  *base_out = base;

  // A relative base is taken against the current directory and published as an absolute path.
  looked_at(base);
  if (IsDirectory(base)) {
    if (base[0] == '/') return base;
    std::string cwd = CurrentDir();
    return cwd.empty() ? base : cwd + "/" + base;
  }
  if (base[0] != '/') {
    std::string candidate = RunfilesRoot(paths.proc_self_exe) + kRunfilesSubdir + base;
    looked_at(candidate);
    if (IsDirectory(candidate)) return candidate;
  }

  if (core::GetFlag(FLAGS_launcher_javabase_jdk_fallback)) {
    std::string jdk;
    // These candidates aren't added to the tried list. The /proc link is resolved by the kernel
    // while execfn keeps the path as executed, so a symlinked launcher can yield two different
    // directories.
    if (SetJdkDirFromExePath(paths.proc_self_exe, &jdk)) return jdk;
    if (!paths.execfn.empty() && SetJdkDirFromExePath(paths.execfn, &jdk)) return jdk;
  }

  const char* corp = getenv("VORNEL3_CORP_JDK");
  // A set variable replaces the built-in location; the two are not tried in turn.
  std::string fallback = corp != nullptr ? corp : kCorpJdk;
  looked_at(fallback);
  if (IsDirectory(fallback)) {
    VLOG(2) << "JDK not found at \"" << base << "\"!" << " Using Corp JDK as fallback, at \""
            << fallback << "\".";
    return fallback + "/";
  }
  return std::string();
}

}  // namespace internal

void InitLauncher(bool hermetic) {
  TlsAccess::Init();
  if (hermetic) {
    _jdk_path_cstring = strdup(GetSelfPath().c_str());
    CHECK(_jdk_path_cstring != nullptr);
    return;
  }
  internal::JdkSearchPaths paths;
  paths.proc_self_exe = GetSelfPathFromProcSelfExe();
  paths.execfn = Execfn();
  paths.builtin_base = internal::DefaultJavabase();
  std::string base;
  std::vector<std::string> tried;
  std::string jdk = internal::FindJdkDir(paths, &base, &tried);
  if (jdk.empty()) {
    // Stored before the fatal log below, which ends the process, so the code after this block can
    // rely on a non-empty jdk.
    _jdk_path_cstring = strdup(base.c_str());
    std::string dirs;
    for (const std::string& dir : tried) dirs += (dirs.empty() ? "" : ", ") + dir;
    LOG(QFATAL) << "No JDK found; tried " << dirs
                << ". Name a JDK 17 directory with --launcher_javabase=DIR before \"run\", or "
                   "set VORNEL3_CORP_JDK=DIR.";
  }
  // The copy must outlive the local string, since callers of the getter receive this very pointer.
  _jdk_path_cstring = strdup(jdk.c_str());
  CHECK(_jdk_path_cstring != nullptr);
  LOG(INFO) << "Using the JDK at " << jdk;
}

}  // namespace zuraradi_java_launcher
