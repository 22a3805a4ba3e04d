// The failure handler under the JVM, through the launcher's signal interposition: the JVM's own
// faults stay the JVM's; a fault the JVM does not recognise gets the JVM's error report first and
// ours at the JVM's abort.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/internal/startup_hooks.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "zuraradi/java/launcher/signal_interception.h"

namespace {

// ThreadSanitizer does not support starting threads in a forked child; AddressSanitizer takes
// the faults for itself.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)

// A stand-in for the JVM's fault handling as it meets ours: a fault it does not recognise goes to
// the handler it chains to (JVM_get_signal_action); finding the default action there, it reports
// the fault, and aborts on the thread whose report came first.
std::atomic<int> first_in_report{0};
std::atomic<int> second_in_report{0};

int Tid() { return static_cast<int>(syscall(SYS_gettid)); }

void StandInJvmHandler(int signal, siginfo_t* info, void* context) {
  const struct sigaction* chained = JVM_get_signal_action(signal);
  if (chained != nullptr && chained->sa_handler != SIG_DFL && chained->sa_handler != SIG_IGN) {
    chained->sa_sigaction(signal, info, context);
    return;
  }
  // The thread that faulted first is held up on its way to the report here; the second reaches
  // the report first, which then ends the process.
  int none = 0;
  if (first_in_report.compare_exchange_strong(none, Tid())) {
    for (;;) pause();
  }
  second_in_report.store(Tid());
  abort();
}

[[gnu::noinline]] void FaultAt(uintptr_t address) {
  *reinterpret_cast<volatile int*>(address) = 1;
  asm volatile("" ::: "memory");
}

TEST_CASE("Threads faulting at once: the abort reports the fault of the thread the JVM reported "
          "(child)") {
  const testing::ChildResult r = testing::RunInChild([] {
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    zuraradi_java_launcher::InterceptSignals();
    for (int s : {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGTRAP}) signal(s, SIG_DFL);
    InstallSignalHandlers();
    JVM_begin_signal_setting();
    struct sigaction jvm = {};
    jvm.sa_sigaction = StandInJvmHandler;
    jvm.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&jvm.sa_mask);
    if (sigaction(SIGSEGV, &jvm, nullptr) != 0) _exit(81);
    JVM_end_signal_setting();
    std::thread first([] {
      fprintf(stderr, "first %d\n", Tid());
      FaultAt(0x10);
    });
    while (first_in_report.load() == 0) usleep(1000);
    std::thread second([] {
      fprintf(stderr, "second %d\n", Tid());
      FaultAt(0x20);
    });
    second.join();
    first.join();
  });
  CAPTURE(r.output);
  REQUIRE(r.signaled);
  EXPECT_EQ(r.signal_number, SIGABRT);
  const size_t at = r.output.find("second ");
  REQUIRE_NE(at, std::string::npos);
  const std::string second = std::to_string(atoi(r.output.c_str() + at + 7));
  // The first fault was left to the stand-in too, and so was the second.
  EXPECT_EQ(testing::CountOccurrences(r.output, "Fatal signal left to the JVM's error report"), 2u);
  const size_t report = r.output.find("*** SIGSEGV (@0x20)");
  REQUIRE_NE(report, std::string::npos);
  EXPECT(testing::Matches("*** SIGSEGV (@0x20) * received by PID * (TID " + second +
                              ")*; stack trace: ***\nPC: @ *FaultAt(*",
                          r.output.substr(report)));
  EXPECT_NE(r.output.find("reported it first and then aborted (SIGABRT on TID " + second + ")"),
            std::string::npos);
  EXPECT_EQ(r.output.find("(@0x10)"), std::string::npos);
}

#endif  // !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)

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
