// Test-only: runs a packed program through the shell as a child process and collects what it
// printed, for the launcher's end-to-end tests.
#ifndef ZURARADI_JAVA_LAUNCHER_E2E_TEST_UTIL_H_
#define ZURARADI_JAVA_LAUNCHER_E2E_TEST_UTIL_H_

#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "testing/test.h"

namespace zuraradi_java_launcher::e2e {

struct Run {
  int status = -1;     // exit status, or -1 when the child did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs `command` through the shell with the sanitizer settings a JVM needs.
inline Run RunCommand(const std::string& command) {
  const std::string full = "export ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:"
                           "detect_leaks=0; (" + command + ") 2>&1";
  Run run;
  FILE* pipe = popen(full.c_str(), "r");
  REQUIRE(pipe != nullptr);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace zuraradi_java_launcher::e2e

#endif  // ZURARADI_JAVA_LAUNCHER_E2E_TEST_UTIL_H_
