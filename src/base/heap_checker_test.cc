// The heap leak checker runs whole programs: each case starts the probe program with a scenario
// and flags and reads how it ended. The probe links an allocator front that runs the allocation
// hooks; the sanitizer builds own the allocator and build no probe.
#include "base/heap_checker.h"

#include "base/internal/heap_checker_state.h"

#include <glob.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

namespace {

bool ProbeOutputHas(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

#if defined(BASE_TEST_HEAP_CHECK_PROBE_PATH)

enum class Tracing { kNone, kTraced };
enum class PerCpuCaches { kOff, kOn };

// Runs the probe with `scenario` and `flags` (after the scenario), profiles going to `dir`.
// Traced, the probe runs under a tracer that lets every stop go on. Per-CPU caches are on, as in
// every program, unless the case switches them off (its threads then use their own caches).
testing::ChildResult RunHeapCheckProbe(const std::string& dir, const std::string& scenario,
                                       const std::vector<std::string>& flags,
                                       Tracing tracing = Tracing::kNone,
                                       PerCpuCaches per_cpu_caches = PerCpuCaches::kOn) {
  const bool traced = tracing == Tracing::kTraced;
  return testing::RunInChild([&] {
    setenv("TEST_TMPDIR", dir.c_str(), 1);
    if (per_cpu_caches == PerCpuCaches::kOff) {
      setenv("DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES", "1", 1);
    } else {
      unsetenv("DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES");
    }
    for (const char* name : {"VORNEL_LOG_DIR", "TESK_TASK_HANDLE", "UNITTEST_ON_TESK"}) {
      unsetenv(name);
    }
    std::vector<std::string> args = {BASE_TEST_HEAP_CHECK_PROBE_PATH, scenario, "--uid=",
                                      "--syslog_on_start=false", "--log_dir=" + dir,
                                      "--stderrthreshold=1"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!traced) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    const pid_t pid = fork();
    if (pid == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
      const int sig = WSTOPSIG(status);
      ptrace(PTRACE_CONT, pid, nullptr, sig == SIGTRAP ? 0 : sig);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  });
}

TEST_CASE("The probe's malloc is the process allocator: it lies in the allocator's section and a new hook sees strdup's block (program)") {
  const testing::TempDir dir;
  const testing::ChildResult r = RunHeapCheckProbe(dir.path(), "which_malloc", {});
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT(ProbeOutputHas(r.output, "malloc in the allocator's section: yes"));
  EXPECT(ProbeOutputHas(r.output, "new hook saw strdup's block: yes"));
  // The allocator's class of a 70-byte malloc, not the C library's 72 bytes.
  EXPECT(ProbeOutputHas(r.output, "usable size of malloc(70): 80"));
}

TEST_CASE("The whole-program check tells reachable objects from leaks (program)") {
  const struct {
    const char* scenario;
    std::vector<std::string> flags;
    int exit_status;
    const char* must_have;  // "" for none
  } kCases[] = {
      {"global", {"--heap_check=true"}, 0, ""},
      // Without global data as roots, everything only globals reach leaks, the probe's too.
      {"global",
       {"--heap_check=true", "--heap_check_max_leaks=0", "--heap_check_ignore_global_live=false"},
       1,
       "Leak of 100 bytes in 1 objects allocated from:"},
      {"offset", {"--heap_check=true"}, 1, "Leak check _main_ detected leaks of 5000 bytes in 1 objects"},
      {"offset",
       {"--heap_check=true", "--heap_check_max_pointer_offset=-1"},
       0,
       "Found no leaks without max_pointer_offset restriction"},
      {"threads", {"--heap_check=true"}, 0, ""},
      // The C library maps thread stacks itself, so the region map does not know them and they
      // are writable mappings too: only without global data do they go unread.
      {"threads",
       {"--heap_check=true", "--heap_check_ignore_global_live=false",
        "--heap_check_ignore_thread_live=false"},
       1,
       "Not looking for thread stacks; objects reachable only from there will be reported as "
       "leaks"},
      {"ignored", {"--heap_check=true"}, 0, "No live heap object at 0x"},
      {"leak", {"--heap_check=false"}, 0, ""},
      {"leak", {"--heap_check=true", "--heap_check_after_destructors=true"}, 1, ""},  // recording starts, and stops at start-up's end
      {"active", {"--heap_check=true"}, 0, "active: 1"},
      {"active", {"--heap_check=false"}, 0, "active: 0"},
  };
  for (const auto& c : kCases) {
    const testing::TempDir dir;
    const testing::ChildResult r = RunHeapCheckProbe(dir.path(), c.scenario, c.flags);
    const std::string scenario = c.scenario;
    const std::string last_flag = c.flags.back();
    CAPTURE(scenario);
    CAPTURE(last_flag);
    CAPTURE(r.output);
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT(ProbeOutputHas(r.output, c.must_have));
    EXPECT_EQ(ProbeOutputHas(r.output, "detected leaks"), c.exit_status == 1);
  }
}

// The text after `label` up to the line's end.
std::string ProbeValueAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  const size_t start = at + label.size();
  return text.substr(start, text.find('\n', start) - start);
}

TEST_CASE("Other threads' registers are roots; their stacks only through the memory map (program)") {
  // Without global data the C library's thread stacks (unknown to the region map) go unread,
  // while the stopped threads' registers are still scanned.
  const testing::TempDir dir;
  const testing::ChildResult r = RunHeapCheckProbe(
      dir.path(), "threads",
      {"--heap_check=true", "--heap_check_ignore_global_live=false", "--heap_check_max_leaks=1",
       "--heap_check_identify_leaks"});
  CAPTURE(r.output);
  const std::string on_stack = ProbeValueAfter(r.output, "stack-held object ");
  const std::string in_register = ProbeValueAfter(r.output, "register-held object ");
  REQUIRE_FALSE(on_stack.empty());
  REQUIRE_FALSE(in_register.empty());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT(ProbeOutputHas(r.output, "leaked 64 byte object " + on_stack + "\n"));
  EXPECT_FALSE(ProbeOutputHas(r.output, "byte object " + in_register + "\n"));
}

TEST_CASE("Leaks end the program with code 1, a report, a profile file and the suggestion (program)") {
  const testing::TempDir dir;
  const testing::ChildResult r = RunHeapCheckProbe(dir.path(), "leak", {"--heap_check=true"});
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT(ProbeOutputHas(r.output, "Leak check _main_ detected leaks of 384 bytes in 3 objects"));
  EXPECT(ProbeOutputHas(r.output, "Leak of 384 bytes in 3 objects allocated from:"));
  EXPECT(ProbeOutputHas(r.output, "If the preceding stack traces are not enough to find the leaks, try "
                       "running THIS shell command:"));
  EXPECT(ProbeOutputHas(r.output,
             "Exiting with error code (instead of crashing) because of whole-program memory leaks"));
  EXPECT_FALSE(ProbeOutputHas(r.output, "static destructor ran"));  // no further at-exit work

  glob_t found;
  const std::string pattern = dir.path() + "/base_heap_check_probe.*._main_-end.heap";
  REQUIRE_EQ(glob(pattern.c_str(), 0, nullptr, &found), 0);
  REQUIRE_EQ(found.gl_pathc, 1u);
  const std::string profile = found.gl_pathv[0];
  globfree(&found);
  EXPECT(ProbeOutputHas(r.output, "\"" + profile + "\""));  // the suggested command names the file
  const std::string text = testing::ReadFile(profile);
  EXPECT_EQ(text.rfind("heap profile:      3:      384 [     3:      384] @ heapprofile\n", 0), 0u);
  EXPECT_EQ(testing::CountOccurrences(text, "     1:      128 [     1:      128] @ 0x"), 3u);
  EXPECT(ProbeOutputHas(text, "\nMAPPED_LIBRARIES:\n"));
  // The exit message reaches the log files before the process ends.
  EXPECT(ProbeOutputHas(testing::ReadFile(dir.path() + "/base_heap_check_probe.ERROR"),
             "Exiting with error code (instead of crashing) because of whole-program memory leaks"));
}

TEST_CASE("Neither the allocator's memory nor the checker's own bookkeeping keeps a leaked block alive (program)") {
  const struct {
    const char* scenario;
    PerCpuCaches per_cpu_caches;
    std::vector<std::string> must_have;
  } kCases[] = {
      // A freed block's memory and the caches' slots that still hold the addresses of blocks
      // handed out again belong to the allocator's own mappings, which are no roots.
      {"allocator_held",
       PerCpuCaches::kOn,
       {"Leak check _main_ detected leaks of 167600 bytes in 65 objects",
        "Leak of 166400 bytes in 64 objects allocated from:",
        "Leak of 1200 bytes in 1 objects allocated from:"}},
      {"allocator_held",
       PerCpuCaches::kOff,
       {"Leak check _main_ detected leaks of 167600 bytes in 65 objects"}},
      // The lowest block the checker has seen, at the start of a mapping: neither the lowest
      // address it keeps nor the region map's records of recent mappings keep it alive.
      {"lowest_block",
       PerCpuCaches::kOn,
       {"lowest block: yes", "Leak check _main_ detected leaks of 200 bytes in 1 objects"}},
  };
  for (const auto& c : kCases) {
    const testing::TempDir dir;
    const testing::ChildResult r = RunHeapCheckProbe(dir.path(), c.scenario, {"--heap_check=true"},
                                                     Tracing::kNone, c.per_cpu_caches);
    const std::string scenario = c.scenario;
    const bool per_cpu = c.per_cpu_caches == PerCpuCaches::kOn;
    CAPTURE(scenario);
    CAPTURE(per_cpu);
    CAPTURE(r.output);
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 1);
    for (const std::string& text : c.must_have) EXPECT(ProbeOutputHas(r.output, text));
  }
}

TEST_CASE("Asking for the check only from a flag file is too late (program)") {
  const testing::TempDir dir;
  dir.Write("flags", "--heap_check=true\n");
  const testing::ChildResult r =
      RunHeapCheckProbe(dir.path(), "global", {"--flagfile=" + dir.path() + "/flags"});
  CAPTURE(r.output);
  EXPECT(r.Aborted());
  EXPECT(ProbeOutputHas(r.output, "Can not start so late. You have to enable heap checking with "
                       "--heap_check=true *early* (in the first 4Kb) on the command line"));
}

TEST_CASE("Under a tracer the checker turns itself off and reports nothing (program)") {
  const testing::TempDir dir;
  const testing::ChildResult r =
      RunHeapCheckProbe(dir.path(), "leak", {"--heap_check=true"}, Tracing::kTraced);
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT(ProbeOutputHas(r.output, "Someone is ptrace()ing us; will turn itself off"));
  EXPECT_FALSE(ProbeOutputHas(r.output, "detected leaks"));
}

#endif  // BASE_TEST_HEAP_CHECK_PROBE_PATH: the sanitizer builds have no probe

TEST_CASE("The library rule: which code mappings disable checks, at what depth, and which map global data (child process)") {
  namespace hc = base::internal::heapcheck;
  const testing::ChildResult r = testing::RunInChild([] {
    hc::Allocator::Init();
    const struct {
      const char* file;
      int depth;            // 0: no rule
      bool global_regions;  // its mappings are global data
    } kCases[] = {
        {"/lib/x86_64-linux-gnu/libpthread.so.0", 1, true},
        {"/usr/lib/libdl-2.36.so", 1, true},
        {"/usr/lib/libcrypto.so.3", 1, false},
        {"/opt/jdk/lib/server/libjvm.so", 1, false},
        {"/opt/jdk/lib/libzip.so", 1, false},
        {"/lib64/ld-linux-x86-64.so.2", 2, true},
        {"/lib/libc.so.6", 0, false},
        {"/lib/libdlx/libdl.so", 0, false},  // the first "/libdl" is followed by 'x'
        {"/usr/lib/ldap.so", 0, false},
    };
    uintptr_t start = 0x10000;
    for (const auto& c : kCases) {
      const uintptr_t end = start + 0x1000;
      {
        core::base_internal::SpinLockHolder l(&hc::heap_checker_lock);
        HeapLeakChecker::DisableLibraryAllocsLocked(c.file, start, end);
        HeapLeakChecker::DisableLibraryAllocsLocked(c.file, start, end);  // a second scan
      }
      const bool disabled = hc::disabled_ranges != nullptr && hc::disabled_ranges->count(end) == 1;
      const int depth = disabled ? hc::disabled_ranges->at(end).max_depth : 0;
      const bool global = hc::global_region_caller_ranges != nullptr &&
                          hc::global_region_caller_ranges->count(end) == 1;
      if (depth != c.depth || global != c.global_regions ||
          (disabled && hc::disabled_ranges->at(end).start_address != start)) {
        fprintf(stderr, "wrong rule for %s: depth %d, global %d\n", c.file, depth, global);
        _exit(1);
      }
      start = end;
    }
    // The same end with another start is a conflict.
    core::base_internal::SpinLockHolder l(&hc::heap_checker_lock);
    HeapLeakChecker::DisableChecksFromToLocked(0x10001, 0x11000, 1);
  });
  CAPTURE(r.output);
  EXPECT(r.Aborted());
  EXPECT(ProbeOutputHas(r.output, "Two DisableChecksToHereFrom calls conflict: (0x10000, 0x11000, 1) vs. (0x10001, 0x11000, 1)"));
}

}  // namespace
