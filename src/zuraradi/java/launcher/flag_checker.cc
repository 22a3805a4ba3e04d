/*
 * Sorts single command-line arguments into kinds by comparing their text with fixed tables of
 * whole words and prefixes. The checks keep no state, so they can be asked in any order, and a
 * null argument is a fatal error. Those for -jar and the classpath may also look at the following
 * argument, so they need a pointer into a null-terminated array. A true result only names the
 * kind; stepping over a separate value is left to the caller.
 */
#include "zuraradi/java/launcher/flag_checker.h"

#include <cstddef>
#include <cstring>

#include "core/log/check.h"
#include "core/log/log.h"
#include "zuraradi/java/launcher/internal/launcher_common.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

// Matched as a whole, so "-verbose:gc" needs an entry of its own beside "-verbose".
constexpr const char* kVmExact[] = {
    "-da", "-disableassertions", "-disablesystemassertions", "-dsa", "-ea", "-enableassertions",
    "-enablesystemassertions", "-esa", "-verbose", "-verbose:class", "-verbose:gc", "-verbose:jni",
    "-verbose:module", "-Xbatch", "-Xcheck:jni", "-Xcomp", "-Xincgc", "-Xint", "-Xlog", "-Xmixed",
    "-Xnoagent", "-Xnoclassgc", "-Xprof", "-Xrs"};
// Matched by their beginning, so "-D" covers "-Dkey=value". Options that take text after a colon
// or equals sign keep that sign here, which stops "-ea:" from accepting "-eax".
constexpr const char* kVmPrefixes[] = {
    "--add-exports=", "--add-modules=", "--add-opens=", "--add-reads=", "--illegal-access=",
    "--limit-modules=", "--module-path=", "--patch-module=", "--upgrade-module-path=",
    "-agentlib:", "-agentpath:", "-D", "-da:", "-disableassertions:", "-ea:",
    "-enableassertions:", "-javaagent:", "-Xbootclasspath/a:", "-Xbootclasspath/p:",
    "-Xbootclasspath:", "-Xdebug", "-Xlog:", "-Xloggc:", "-Xmn", "-Xms", "-Xmx", "-Xrunhprof",
    "-Xrunjdwp", "-Xshare:", "-Xss", "-Xverify:", "-XX:", "--enable-preview"};
// "-X" has to be in the exact table: as a prefix it would claim "-Xmx1g" and the other -X options
// too.
constexpr const char* kEarlyExitExact[] = {
    "--dry-run", "--help", "--help-extra", "--list-modules", "--version", "-?", "-h", "-help",
    "-J--help", "-J--version", "-version", "-X", "-Xinternalversion", "--validate-modules",
    "--show-module-resolution", "--show-version", "-showversion", "-XshowSettings"};
constexpr const char* kEarlyExitPrefixes[] = {"--describe-module=", "-XshowSettings:"};
constexpr const char* kLauncherExact[] = {
    "--disable-@files", "-client", "-d32", "-d64", "-jre-restrict-search",
    "-no-jre-restrict-search", "-noverify", "-server", "-verify", "-verifyremote", "-Xfuture",
    "-Xdiag", "-Xno-exec-jar", "--startup_profiling"};
constexpr const char* kLauncherPrefixes[] = {"-splash:", "-version:",
                                             "--startup_profiling_duration=",
                                             "--startup_profiling_rate="};

// Whether `text` is one of `exact` or begins with one of `prefixes`.
template <size_t kExact, size_t kPrefixes>
bool Matches(const char* text, const char* const (&exact)[kExact],
             const char* const (&prefixes)[kPrefixes]) {
  for (const char* e : exact) {
    if (strcmp(text, e) == 0) return true;
  }
  for (const char* p : prefixes) {
    // Only the length of the prefix is compared, so the bare prefix matches too: "-Xmx" without a
    // size is accepted here.
    if (strncmp(text, p, strlen(p)) == 0) return true;
  }
  return false;
}

// The argument after `curr_arg`, which must exist and must not begin with "-".
bool HasValueAfter(char** curr_arg) {
  // Reading one element further relies on the array's closing null, which also marks a missing
  // value. An empty string counts as a value, since its first character is not "-".
  const char* next = curr_arg[1];
  return next != nullptr && next[0] != '-';
}

}  // namespace

bool FlagChecker::JarFlag(char** curr_arg) const {
  CHECK(curr_arg != nullptr);
  CHECK(*curr_arg != nullptr);
  if (strcmp(*curr_arg, "-jar") != 0) return false;
  if (!HasValueAfter(curr_arg)) {
    internal::StartUpError("Error: -jar flag was specified without jarfile.");
  }
  return true;
}

bool FlagChecker::ClasspathFlag(char** curr_arg) const {
  CHECK(curr_arg != nullptr);
  CHECK(*curr_arg != nullptr);
  const char* arg = *curr_arg;
  if (strcmp(arg, "-cp") == 0 || strcmp(arg, "-classpath") == 0 ||
      strcmp(arg, "--class-path") == 0) {
    if (!HasValueAfter(curr_arg)) {
      internal::StartUpError("Error: -classpath flag specified without classpath string.");
    }
    return true;
  }
  // This form carries its value in the same argument, so the next one is not examined. The 13 is
  // the length of "--class-path=" and must change with it.
  return strncmp(arg, "--class-path=", 13) == 0;
}

bool FlagChecker::VmFlag(char** curr_arg) const {
  CHECK(curr_arg != nullptr);
  CHECK(curr_arg[0] != nullptr);
  return Matches(*curr_arg, kVmExact, kVmPrefixes);
}

bool FlagChecker::EarlyExitFlag(const char* arg) const {
  CHECK(arg != nullptr);
  return Matches(arg, kEarlyExitExact, kEarlyExitPrefixes);
}

bool FlagChecker::LauncherFlag(const char* arg) const {
  CHECK(arg != nullptr);
  return Matches(arg, kLauncherExact, kLauncherPrefixes);
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
