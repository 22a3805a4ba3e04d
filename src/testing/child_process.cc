#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "testing/test.h"

namespace testing {
namespace {

constexpr useconds_t kExitPollMicros = 1000;
// Set in the environment of a test binary run by RunTestCaseInFreshProcess.
constexpr char kFreshProcessVariable[] = "VORNEL_TEST_FRESH_PROCESS";

[[noreturn]] void Die(const char* what) {
  perror(what);
  abort();
}

int64_t MonotonicMillis() {
  struct timespec t;
  if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) Die("clock_gettime");
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Reads the child's standard error until every writer has closed it or the deadline passes;
// false when the deadline passed first.
bool ReadUntilClosed(int fd, int64_t deadline_millis, std::string* output) {
  char buf[4096];
  for (;;) {
    int64_t left = deadline_millis - MonotonicMillis();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    if (ready == 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      output->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR && errno != EAGAIN) {
      Die("read");
    }
  }
}

// True once the child has been reaped into `*status`; false only with WNOHANG while it runs.
bool WaitForChild(pid_t pid, int* status, int options) {
  for (;;) {
    pid_t waited = waitpid(pid, status, options);
    if (waited == pid) return true;
    if (waited == 0) return false;
    if (errno != EINTR) Die("waitpid");
  }
}

}  // namespace

bool ChildResult::Aborted() const { return signaled && signal_number == SIGABRT; }

ChildResult RunInChild(const std::function<void()>& body, int time_limit_seconds) {
  ChildResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe2");
  fflush(nullptr);
  int64_t deadline = MonotonicMillis() + int64_t{time_limit_seconds} * 1000;
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    // Keep the core dump of an expected abort out of the way; the hard limit stays, so that a
    // child that wants its core can raise the soft one again.
    signal(SIGABRT, SIG_DFL);
    struct rlimit no_core = {0, 0};
    if (getrlimit(RLIMIT_CORE, &no_core) == 0) no_core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &no_core);
    body();
    _exit(0);
  }
  close(fds[1]);
  bool closed = ReadUntilClosed(fds[0], deadline, &result.output);
  close(fds[0]);
  int status = 0;
  // A child may close its standard error and keep running: the limit covers the wait as well.
  while (closed && !WaitForChild(pid, &status, WNOHANG)) {
    if (MonotonicMillis() >= deadline) {
      closed = false;
      break;
    }
    usleep(kExitPollMicros);
  }
  if (!closed) {
    result.timed_out = true;
    if (kill(pid, SIGKILL) != 0) Die("kill");
    WaitForChild(pid, &status, 0);
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal_number = WTERMSIG(status);
  } else {
    fprintf(stderr, "waitpid: unexpected status %#x\n", status);
    abort();
  }
  return result;
}


bool InFreshProcess() { return getenv(kFreshProcessVariable) != nullptr; }

ChildResult RunTestCaseInFreshProcess(const char* name, int time_limit_seconds) {
  // doctest's filters are comma-separated; a backslash escapes a comma or a backslash.
  std::string filter = "--test-case=";
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == ',' || *p == '\\') filter += '\\';
    filter += *p;
  }
  // Everything the child needs is made here: between fork and exec it only calls what allocates
  // nothing, since another thread of this process (a JVM's) may have held an allocator's lock at
  // the fork, and no fork handler releases the locks of a sanitizer's allocator.
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) Die("readlink");
  self.resize(static_cast<size_t>(n));
  const std::string marker = std::string(kFreshProcessVariable) + "=1";
  std::vector<char*> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, marker.c_str(), strlen(kFreshProcessVariable) + 1) != 0) {
      environment.push_back(*e);
    }
  }
  environment.push_back(const_cast<char*>(marker.c_str()));
  environment.push_back(nullptr);
  const char* argv[] = {self.c_str(), filter.c_str(), "--no-version", nullptr};
  return RunInChild(
      [&] {
        if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) _exit(126);  // the report goes to stderr
        execve(self.c_str(), const_cast<char* const*>(argv), environment.data());
        static constexpr char kFailed[] = "execve of the test binary failed\n";
        (void)!write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
        _exit(127);
      },
      time_limit_seconds);
}

bool PassedInFreshProcess(const ChildResult& result) {
  if (!result.exited || result.exit_status != 0) return false;
  // doctest pads the columns of its summary to the width of the largest count on it.
  const size_t at = result.output.find("test cases:");
  if (at == std::string::npos) return false;
  std::string summary;
  for (size_t i = at; i < result.output.size() && result.output[i] != '\n'; ++i) {
    if (result.output[i] != ' ') summary += result.output[i];
  }
  return summary.rfind("testcases:1|1passed|0failed", 0) == 0;
}

bool RunsInFreshProcess(const char* name) {
  if (InFreshProcess()) return true;
  const ChildResult r = RunTestCaseInFreshProcess(name);
  CAPTURE(r.output);
  EXPECT(PassedInFreshProcess(r));
  return false;
}

const char* Python3() {
  static const char* const interpreter =
      access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  return interpreter;
}

std::string RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  REQUIRE(pipe != nullptr);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  CAPTURE(command);
  REQUIRE((WIFEXITED(status) && WEXITSTATUS(status) == 0));
  return out;
}

}  // namespace testing
