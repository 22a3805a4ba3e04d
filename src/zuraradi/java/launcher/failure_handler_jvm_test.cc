// The failure handler under the JVM, through the launcher's signal interposition: the JVM's own
// faults stay the JVM's; a fault the JVM does not recognise gets the JVM's error report first and
// ours at the JVM's abort.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

namespace {

#if defined(VORNEL_JVM_CRASH_PROBE)

// Runs the probe in `mode` with its logs in `dir`; with `core_pattern`, the soft core limit
// raised and the working directory `dir`, so that a kernel core would show there.
testing::ChildResult RunProbe(const std::string& mode, const std::string& dir,
                              const std::string& core_pattern = "") {
  // Everything the child needs is made here: a forked child allocates nothing before it executes.
  const std::string pattern_flag = "--userspace_coredumper_pattern=" +
                                   (core_pattern.empty() ? std::string("@core") : core_pattern);
  // The JVM handles SIGSEGV itself; AddressSanitizer must leave the signal alone, and the core
  // limit too when a core is asked for.
  const std::string asan_options = std::string("ASAN_OPTIONS=handle_segv=0:"
                                               "allow_user_segv_handler=1:detect_leaks=0") +
                                   (core_pattern.empty() ? "" : ":disable_coredump=0");
  const std::string status_dir = "VORNEL_STATUS_DIR=" + dir;
  std::vector<char*> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && strncmp(*e, "VORNEL_STATUS_DIR=", 18) != 0) {
      environment.push_back(*e);
    }
  }
  environment.push_back(const_cast<char*>(asan_options.c_str()));
  environment.push_back(const_cast<char*>(status_dir.c_str()));
  environment.push_back(nullptr);
  const std::string log_dir = "--log_dir=" + dir;
  const char* argv[] = {VORNEL_JVM_CRASH_PROBE, VORNEL_FAILURE_CLASSES, mode.c_str(),
                        log_dir.c_str(), "--uid=", "--syslog_on_start=false",
                        pattern_flag.c_str(), nullptr};
  return testing::RunInChild([&] {
    if (!core_pattern.empty()) {
      struct rlimit limit;
      getrlimit(RLIMIT_CORE, &limit);
      limit.rlim_cur = limit.rlim_max;
      if (setrlimit(RLIMIT_CORE, &limit) != 0 || chdir(dir.c_str()) != 0) _exit(82);
      fprintf(stderr, "probe pid %d\n", static_cast<int>(getpid()));
    }
    execve(VORNEL_JVM_CRASH_PROBE, const_cast<char* const*>(argv), environment.data());
    _exit(127);
  });
}

bool JvmErrorFileIn(const std::string& dir) {
  return access((dir + "/hs_err.log").c_str(), F_OK) == 0;
}

TEST_CASE("The JVM's own faults leave a process with the failure handler running and silent "
          "(JVM)") {
  const testing::TempDir dir;
  const testing::ChildResult r = RunProbe("java-faults", dir.path());
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output.find("received by PID"), std::string::npos);
  EXPECT_EQ(r.output.find("FailureSignalHandler"), std::string::npos);
  EXPECT_FALSE(JvmErrorFileIn(dir.path()));
}

TEST_CASE("A native fault under the JVM gives the JVM's error report, then ours at its abort "
          "(JVM)") {
  const testing::TempDir dir;
  const testing::ChildResult r = RunProbe("native-fault", dir.path());
  CAPTURE(r.output);
  EXPECT(r.signaled);
  EXPECT_EQ(r.signal_number, SIGABRT);
  // (The JVM's banner goes to standard output, which the child's result leaves out.)
  EXPECT(JvmErrorFileIn(dir.path()));
  // Ours names the fault, not the abort, with the faulting frame first.
  const size_t ours = r.output.find("*** SIGSEGV (@0x0)");
  REQUIRE_NE(ours, std::string::npos);
  const size_t pc = r.output.find("PC: @ ", ours);
  REQUIRE_NE(pc, std::string::npos);
  EXPECT_EQ(r.output.find("WriteThroughNull", ours), r.output.find("WriteThroughNull", pc));
  EXPECT_NE(r.output.find("WriteThroughNull", pc), std::string::npos);
  EXPECT_EQ(testing::RunCommand("cat " + dir.path() + "/STATUS"), "Killed by signal 11!");
}

TEST_CASE("A native fault under the JVM leaves our core with the JVM's threads and no kernel "
          "core (JVM)") {
  const testing::TempDir dir;
  const testing::ChildResult r = RunProbe("native-fault", dir.path(), dir.path() + "/core.%p");
  CAPTURE(r.output);
  EXPECT(r.signaled);
  EXPECT_EQ(r.signal_number, SIGABRT);
  const size_t at = r.output.find("probe pid ");
  REQUIRE_NE(at, std::string::npos);
  // The JNI call runs on the main thread, whose id is the process id.
  const std::string core = dir.path() + "/core." + std::to_string(atoi(r.output.c_str() + at + 10));
  REQUIRE_EQ(access(core.c_str(), F_OK), 0);
  EXPECT_NE(access((dir.path() + "/core").c_str(), F_OK), 0);
  EXPECT_NE(r.output.find("Core dump written to " + core), std::string::npos);
  const std::string bt = testing::RunCommand(std::string("gdb -nx -batch -ex bt -ex 'thread "
                                                         "apply all bt' '") +
                                             VORNEL_JVM_CRASH_PROBE + "' '" + core + "' 2>&1");
  CAPTURE(bt);
  const size_t handler_at = bt.find("<signal handler called>");
  REQUIRE_NE(handler_at, std::string::npos);
  EXPECT_NE(bt.find("WriteThroughNull", handler_at), std::string::npos);
  // The JVM's own threads, started through its thread entry, are in the core.
  EXPECT_GE(testing::CountOccurrences(bt, "thread_native_entry"), 3u);
}

#endif  // VORNEL_JVM_CRASH_PROBE

}  // namespace
