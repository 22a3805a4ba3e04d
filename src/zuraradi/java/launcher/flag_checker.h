// FlagChecker: the launcher's vocabulary for sorting a command line: JVM options, early-exit
// options and launcher options, each as a set of exact texts plus a set of prefixes. The
// vocabulary is a constant table: a checker allocates nothing and may be used from any thread.
// The queries may end the process quietly on a malformed command line.
#ifndef ZURARADI_JAVA_LAUNCHER_FLAG_CHECKER_H_
#define ZURARADI_JAVA_LAUNCHER_FLAG_CHECKER_H_

namespace zuraradi_java_launcher {
namespace internal {

class FlagChecker {
 public:
  // "-jar"; the jar file must follow and must not begin with "-" (else quietly fatal).
  // `curr_arg` points into a null-terminated argument array.
  bool JarFlag(char** curr_arg) const;
  // "-cp", "-classpath", "--class-path" (a class path must follow) or "--class-path=...".
  bool ClasspathFlag(char** curr_arg) const;
  bool VmFlag(char** curr_arg) const;
  bool EarlyExitFlag(const char* arg) const;
  bool LauncherFlag(const char* arg) const;
};

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_FLAG_CHECKER_H_
