/*
 * Answers path questions with one stat call, so a path that cannot be examined is neither
 * directory nor regular file, and ends the process on start-up errors.
 */
#include "zuraradi/java/launcher/internal/launcher_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zuraradi_java_launcher {
namespace internal {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string CurrentDir() {
  char* cwd = get_current_dir_name();
  std::string result = cwd != nullptr ? cwd : "";
  // The text was allocated for the caller; free accepts null.
  free(cwd);
  return result;
}

void StartUpError(const std::string& message) {
  fflush(stdout);
  fprintf(stderr, "%s\n", message.c_str());
  fflush(stderr);
  // _exit skips exit handlers and stdio flushing, hence the flushes above.
  _exit(1);
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
