// The whole-program heap leak checker against the compiler's leak sanitizer: one run of the same
// workload (one million allocations, 100 MB live, the final check at exit) built with each, wall
// time of the whole process. Both runs must end with status 0 (no leak found).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/harness.h"

namespace {

// Runs `argv` to its end with standard error closed off; its exit status.
int RunProgram(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stderr);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) {
    fprintf(stderr, "%s ended with %d\n", argv[0], code);
    exit(1);
  }
  return code;
}

}  // namespace

int main() {
  // The checked program's logs go to a directory of the bench's own, removed at the end.
  static const bench::ScratchDir logs("heapcheck_logs");
  static const std::string log_dir = "--log_dir=" + (logs.path().empty() ? "/tmp" : logs.path());
  bench::Options options;
  options.warmup = 1;
  options.repetitions = 5;
  bench::Compare(
      "whole-program leak check, 1M allocations, 100 MB live", "LeakSanitizer", 1,
      [] {
        return RunProgram({HEAPCHECK_OURS, "--heap_check=true", "--uid=",
                           "--syslog_on_start=false", log_dir.c_str()});
      },
      [] { return RunProgram({HEAPCHECK_PEER}); }, options);
  return 0;
}
