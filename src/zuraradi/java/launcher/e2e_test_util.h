// Test-only: runs a packed program through the shell as a child process and collects what it
// printed and the log files it wrote, for the launcher's end-to-end tests.
//
// Every command gets a log directory of its own below the build tree (VORNEL_LOG_DIR), read into
// the result and removed afterwards, and the tests' own files go to scratch directories there too,
// so that the programs the tests start leave nothing in the system's temporary directory.
#ifndef ZURARADI_JAVA_LAUNCHER_E2E_TEST_UTIL_H_
#define ZURARADI_JAVA_LAUNCHER_E2E_TEST_UTIL_H_

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "testing/test.h"

namespace zuraradi_java_launcher::e2e {

// The directory of the packed test programs.
inline const std::string kApps = VORNEL_E2E_DIR;
// Native flags every run passes before "run": the start-up sequence's default switch to the group
// and user "nobody" fails on systems without a group of that name, and the tests run as whoever
// runs them.
inline const std::string kStay = " --uid= ";

struct Run {
  int status = -1;     // exit status, or -1 when the child did not exit normally
  std::string output;  // standard output and standard error together
  // The log files the command wrote, by file name (links to the latest file left out).
  std::map<std::string, std::string> logs;
};

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether any log file whose name contains `name_part` contains `text`.
inline bool LogsContain(const Run& run, const std::string& name_part, const std::string& text) {
  for (const auto& [name, contents] : run.logs) {
    if (Contains(name, name_part) && Contains(contents, text)) return true;
  }
  return false;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Writes `bytes` to a new file at `path` that may be executed.
inline void WriteExecutable(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  REQUIRE(chmod(path.c_str(), 0755) == 0);
}

// A fresh directory below the build tree's end-to-end directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    const std::string parent = std::string(VORNEL_E2E_DIR) + "/scratch";
    REQUIRE((mkdir(parent.c_str(), 0755) == 0 || errno == EEXIST));
    std::string pattern = parent + "/XXXXXX";
    REQUIRE(mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `command` through the shell with the sanitizer settings a JVM needs and a fresh log
// directory. A VORNEL_LOG_DIR set inside `command` takes precedence.
inline Run RunCommand(const std::string& command) {
  const ScratchDir log_dir;
  const std::string full = "export ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:"
                           "detect_leaks=0 VORNEL_LOG_DIR='" + log_dir.path() + "'; (" + command +
                           ") 2>&1";
  Run run;
  FILE* pipe = popen(full.c_str(), "r");
  REQUIRE(pipe != nullptr);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  for (const auto& entry : std::filesystem::directory_iterator(log_dir.path())) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    run.logs[entry.path().filename().string()] = ReadFile(entry.path().string());
  }
  return run;
}

// The result of `command`, run the first time a test of this process asks for it: test cases that
// check different things of the same run share one start of the program. For commands whose
// result does not depend on what ran before them.
inline const Run& RunOnce(const std::string& command) {
  static std::map<std::string, Run>* const runs = new std::map<std::string, Run>;
  auto it = runs->find(command);
  if (it == runs->end()) it = runs->emplace(command, RunCommand(command)).first;
  return it->second;
}

}  // namespace zuraradi_java_launcher::e2e

#endif  // ZURARADI_JAVA_LAUNCHER_E2E_TEST_UTIL_H_
