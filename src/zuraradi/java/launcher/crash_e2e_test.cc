// A packed program crashed three ways while several Java threads run: a fault in Java code (Unsafe
// writing to address 16), SIGSEGV sent from outside, SIGABRT sent from outside; and the fault
// again in a program that handles SIGPWR, the all-threads dump's signal, itself. Each leaves what
// `java -jar` leaves (the JVM's fatal-error report for a fault, the process ending by SIGABRT)
// and this runtime's report beside it: every thread of the process with its name and stack (the
// native frames in the JVM's generated code and the Java frames named), the status file, and a
// core that gdb opens with every thread.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/test.h"
#include "zuraradi/java/launcher/e2e_test_util.h"

namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

using zuraradi_java_launcher::e2e::Contains;
using zuraradi_java_launcher::e2e::kApps;
using zuraradi_java_launcher::e2e::ReadFile;
using zuraradi_java_launcher::e2e::ScratchDir;

struct Crash {
  int wait_status = 0;
  int pid = 0;                // the JVM's process, as the program printed it
  std::string output;         // standard output and standard error together
  std::set<int> tids_before;  // /proc/PID/task just before the signal or the fault
};

std::set<int> ThreadsOf(int pid) {
  std::set<int> tids;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    tids.insert(std::stoi(entry.path().filename().string()));
  }
  return tids;
}

// Runs the crasher in `dir` (its working directory, with the soft core limit raised; its log and
// status directory is `report_dir`, `dir` when empty) with `flags` and the program's arguments
// `program_args` (the mode first) until it prints "ready PID";
// then sends `signal`, or with 0 lets the program fault; then reads what it prints until it ends.
// `core_limit` caps the soft core limit (the hard limit when larger).
Crash RunAndCrash(const std::string& dir, const std::vector<std::string>& program_args, int signal,
                  const std::string& report_dir = "", const std::vector<std::string>& flags = {},
                  rlim_t core_limit = RLIM_INFINITY) {
  int to_child[2];
  int from_child[2];
  REQUIRE_EQ(pipe2(to_child, O_CLOEXEC), 0);
  REQUIRE_EQ(pipe2(from_child, O_CLOEXEC), 0);
  const std::string app = kApps + "/crasher";
  // A fixed set of threads: no compiler or collector threads come and go on their own.
  std::vector<std::string> args = {app, "--uid=", "-Xmx64m", "-XX:+UseSerialGC",
                                   "-XX:-UseDynamicNumberOfCompilerThreads"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("run");
  args.insert(args.end(), program_args.begin(), program_args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string reports = report_dir.empty() ? dir : report_dir;
  // The child's environment is made here: a forked child of a threaded process may not allocate.
  std::vector<std::string> env_entries = {"VORNEL_STATUS_DIR=" + reports,
                                          "VORNEL_LOG_DIR=" + reports};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (strncmp(*entry, "VORNEL_STATUS_DIR=", 18) != 0 &&
        strncmp(*entry, "VORNEL_LOG_DIR=", 15) != 0) {
      env_entries.emplace_back(*entry);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t child = fork();
  REQUIRE_GE(child, 0);
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    dup2(from_child[1], 2);
    struct rlimit limit;
    getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = std::min(limit.rlim_max, core_limit);
    setrlimit(RLIMIT_CORE, &limit);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(app.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  Crash crash;
  char buffer[4096];
  size_t ready = std::string::npos;
  while (ready == std::string::npos || crash.output.find('\n', ready) == std::string::npos) {
    const ssize_t n = read(from_child[0], buffer, sizeof buffer);
    if (n <= 0) break;
    crash.output.append(buffer, static_cast<size_t>(n));
    ready = crash.output.find("ready ");
  }
  if (ready != std::string::npos) {
    crash.pid = atoi(crash.output.c_str() + ready + 6);
    crash.tids_before = ThreadsOf(crash.pid);
    if (signal != 0) {
      kill(crash.pid, signal);
    } else {
      REQUIRE_EQ(write(to_child[1], "go\n", 3), 3);
    }
  }
  for (ssize_t n; (n = read(from_child[0], buffer, sizeof buffer)) > 0;) {
    crash.output.append(buffer, static_cast<size_t>(n));
  }
  close(to_child[1]);
  close(from_child[0]);
  waitpid(child, &crash.wait_status, 0);
  return crash;
}

// The WARNING log of the run, which holds the all-threads dump.
std::string Logs(const std::string& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    if (Contains(name, ".log.WARNING.")) all += ReadFile(entry.path().string());
  }
  return all;
}

// The thread ids of the all-threads dump's entries ("[tid N \"name\"]"), each once.
std::multiset<int> DumpedThreads(const std::string& logs) {
  std::multiset<int> tids;
  for (size_t at = logs.find("--- Thread "); at != std::string::npos;
       at = logs.find("--- Thread ", at + 1)) {
    const size_t tid = logs.find("[tid ", at);
    if (tid == std::string::npos || tid > logs.find('\n', at)) continue;
    tids.insert(atoi(logs.c_str() + tid + 5));
  }
  return tids;
}

// The ranges of the JVM's code cache, from its report's " bounds [low, high, end]" lines.
std::vector<std::pair<uintptr_t, uintptr_t>> CodeCacheBounds(const std::string& hs_err) {
  std::vector<std::pair<uintptr_t, uintptr_t>> bounds;
  for (size_t at = hs_err.find(" bounds ["); at != std::string::npos;
       at = hs_err.find(" bounds [", at + 1)) {
    unsigned long low = 0;
    unsigned long high = 0;
    unsigned long end = 0;
    if (sscanf(hs_err.c_str() + at, " bounds [%lx, %lx, %lx]", &low, &high, &end) == 3) {
      bounds.emplace_back(low, end);
    }
  }
  return bounds;
}

// The addresses of the native frame lines ("@ 0x...") in `text` that name no symbol: the line
// ends in "(unknown)".
std::vector<uintptr_t> UnnamedFrames(const std::string& text) {
  std::vector<uintptr_t> unnamed;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("@ ");
    const std::string unknown = "(unknown)";
    if (at == std::string::npos || line.size() < unknown.size() ||
        line.compare(line.size() - unknown.size(), unknown.size(), unknown) != 0) {
      continue;
    }
    unsigned long address = 0;
    if (sscanf(line.c_str() + at, "@ %lx", &address) == 1) unnamed.push_back(address);
  }
  return unnamed;
}

TEST_CASE("end to end: a fault in Java code, SIGSEGV and SIGABRT each leave the JVM's report "
          "and ours, every thread, the status file and a core") {
  struct Case {
    const char* name;
    const char* mode;
    int signal;             // sent from outside; 0: the program faults
    int reported_signal;    // what our report and the status file name
    bool jvm_error_report;  // the JVM writes hs_err_pidN.log, as `java -jar` does
    // The JVM lists its threads there (only when a thread it knows fails, as with `java -jar`;
    // the process's main thread, which gets the sent signal, is none of its).
    bool jvm_lists_threads;
    // The program handles SIGPWR, the all-threads dump's signal, itself, as `java -jar` lets it.
    bool own_sigpwr_handler = false;
  };
  const Case cases[] = {
      {"fault in Java code", "unsafe", 0, SIGSEGV, true, true},
      {"SIGSEGV sent", "wait", SIGSEGV, SIGSEGV, true, false},
      {"SIGABRT sent", "wait", SIGABRT, SIGABRT, false, false},
      {"fault in Java code of a program with its own SIGPWR handler", "unsafe", 0, SIGSEGV, true,
       true, true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const ScratchDir dir;
    std::vector<std::string> program_args = {c.mode};
    if (c.own_sigpwr_handler) program_args.emplace_back("sigpwr");
    const Crash crash = RunAndCrash(dir.path(), program_args, c.signal);
    CAPTURE(crash.output);
    REQUIRE_GT(crash.pid, 0);
    // The program's handler is called for a SIGPWR that is not the dump's own.
    EXPECT_EQ(Contains(crash.output, "caught SIGPWR\n"), c.own_sigpwr_handler);
    // As with `java -jar`: the process ends by SIGABRT (exit status 134 in a shell).
    REQUIRE(WIFSIGNALED(crash.wait_status));
    EXPECT_EQ(WTERMSIG(crash.wait_status), SIGABRT);

    const std::string pid = std::to_string(crash.pid);
    const std::string hs_err = dir.path() + "/hs_err_pid" + pid + ".log";
    EXPECT_EQ(std::filesystem::exists(hs_err), c.jvm_error_report);
    if (c.jvm_error_report) {
      EXPECT(Contains(crash.output, "# A fatal error has been detected by the Java Runtime"));
      EXPECT(Contains(crash.output, "# " + hs_err + "\n"));
      EXPECT_EQ(Contains(ReadFile(hs_err), "JavaThread \"crasher-worker-0\""), c.jvm_lists_threads);
    }

    const std::string name = c.reported_signal == SIGSEGV ? "SIGSEGV" : "SIGABRT";
    const size_t ours = crash.output.find("*** " + name);
    REQUIRE_NE(ours, std::string::npos);
    EXPECT(Contains(crash.output.substr(ours), "received by PID " + pid + " "));
    EXPECT_EQ(ReadFile(dir.path() + "/STATUS"),
              "Killed by signal " + std::to_string(c.reported_signal) + "!");

    // Every thread of the process, once, with the name the kernel knows it by.
    const std::string logs = Logs(dir.path());
    const std::multiset<int> dumped = DumpedThreads(logs);
    for (int tid : crash.tids_before) {
      CAPTURE(tid);
      EXPECT_EQ(dumped.count(tid), 1u);
    }
    EXPECT_EQ(dumped.size(), crash.tids_before.size());
    EXPECT(Contains(logs, "\"crasher-worker-\"] stack: ---"));
    EXPECT(Contains(logs, "\"VM Thread\"] stack: ---"));
    // Java frames named by class, method and signature: the workers' in the dump, and for the
    // fault in Java code the failing thread's in the report itself.
    EXPECT(Contains(logs, "Java: com.vornel.launchertest.Crasher.spinInJava("));
    if (c.signal == 0) {
      EXPECT(Contains(crash.output.substr(ours),
                      "Java: com.vornel.launchertest.Crasher.writeThroughBadAddress()V +"));
      // The native list names the interpreter's frames of the failing thread too.
      EXPECT(Contains(crash.output.substr(ours), "  JVM generated: Interpreter\n"));
    }
    // No native frame in the JVM's code cache (compiled methods, the interpreter, the stubs),
    // neither in the report nor in the dump, is left unnamed.
    if (c.jvm_error_report) {
      const auto bounds = CodeCacheBounds(ReadFile(hs_err));
      REQUIRE_FALSE(bounds.empty());
      for (uintptr_t pc : UnnamedFrames(crash.output.substr(ours) + logs)) {
        CAPTURE(pc);
        for (const auto& [low, end] : bounds) EXPECT_FALSE((pc >= low && pc < end));
      }
    }

    // The core, where the line says, with every thread.
    const std::string said = "Core dump written to ";
    const size_t line = crash.output.find(said);
    REQUIRE_NE(line, std::string::npos);
    const size_t end = crash.output.find('\n', line);
    const std::string core = crash.output.substr(line + said.size(), end - line - said.size());
    REQUIRE(std::filesystem::exists(core));
    const std::string threads = zuraradi_java_launcher::e2e::RunCommand(
                                    "gdb -nx -batch -ex 'info threads' '" + kApps + "/crasher' '" +
                                    core + "' 2>/dev/null")
                                    .output;
    CAPTURE(threads);
    // The rows of the table: "  Id   Target Id ...", then "* 1    Thread 0x... (LWP n) ...".
    size_t in_core = 0;
    std::istringstream rows(threads);
    for (std::string row; std::getline(rows, row);) {
      const size_t id = row.find_first_not_of("* ");
      if (id != std::string::npos && isdigit(static_cast<unsigned char>(row[id])) &&
          Contains(row, " Thread 0x")) {
        ++in_core;
      }
    }
    EXPECT_EQ(in_core, crash.tids_before.size());
    std::filesystem::remove(core);
  }
}

// The names in `dir` that contain `part`.
size_t FilesNamed(const std::string& dir, const std::string& part) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (Contains(entry.path().filename().string(), part)) ++n;
  }
  return n;
}

TEST_CASE("end to end: a core that cannot be written is said so with its reason, and the report, "
          "the logs and the status file of the log and status directory \".\" stay there") {
  struct Case {
    const char* name;
    const char* pattern;  // relative to the working directory
    const char* said;     // the line's start
    const char* reason;
  };
  const Case cases[] = {
      {"core name taken by a directory", "cores/taken", "No core dump written: cores/taken: ",
       "Is a directory"},
      {"core directory missing", "missing/core.%p", "No core dump written: missing/core.",
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    const ScratchDir dir;
    const std::string cores = dir.path() + "/cores";
    REQUIRE(std::filesystem::create_directories(cores + "/taken"));
    // The kernel writes the core this runtime could not: 1 MiB of it is enough.
    const Crash crash = RunAndCrash(dir.path(), {"wait"}, SIGSEGV, ".",
                                    {std::string("--userspace_coredumper_pattern=") + c.pattern},
                                    rlim_t{1} << 20);
    CAPTURE(crash.output);
    REQUIRE_GT(crash.pid, 0);
    REQUIRE(WIFSIGNALED(crash.wait_status));
    EXPECT_EQ(WTERMSIG(crash.wait_status), SIGABRT);

    // The report went on to its end, its files where "." meant at the start.
    EXPECT_EQ(ReadFile(dir.path() + "/STATUS"), "Killed by signal 11!");
    EXPECT_EQ(FilesNamed(dir.path(), ".log.ERROR."), 1u);
    EXPECT_EQ(DumpedThreads(Logs(dir.path())).size(), crash.tids_before.size());
    EXPECT_EQ(FilesNamed(cores, "STATUS"), 0u);
    EXPECT_EQ(FilesNamed(cores, ".log."), 0u);

    EXPECT_FALSE(Contains(crash.output, "Core dump written to "));
    const size_t line = crash.output.find(c.said);
    REQUIRE_NE(line, std::string::npos);
    const std::string said = crash.output.substr(line, crash.output.find('\n', line) - line);
    const bool ends_in_reason =
        said.size() > strlen(c.reason) &&
        said.compare(said.size() - strlen(c.reason), strlen(c.reason), c.reason) == 0;
    EXPECT(ends_in_reason);
  }
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The text of the log files of the run whose names hold `kind` (".log.ERROR.").
std::string LogsOf(const std::string& dir, const std::string& kind) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    if (Contains(entry.path().filename().string(), kind)) all += ReadFile(entry.path().string());
  }
  return all;
}

TEST_CASE("end to end: a fault deep in Java calls lists every Java frame in the report, the ERROR "
          "log and the all-threads dump, and past 1024 frames says that the walk stopped") {
  struct Case {
    int calls;  // of Crasher.descend, the innermost of which faults
    bool past_limit;
  };
  for (const Case& c : {Case{300, false}, Case{1100, true}}) {
    CAPTURE(c.calls);
    const ScratchDir dir;
    const Crash crash =
        RunAndCrash(dir.path(), {"deep", std::to_string(c.calls)}, 0, "", {}, rlim_t{0});
    REQUIRE_GT(crash.pid, 0);
    const size_t ours = crash.output.find("*** SIGSEGV");
    REQUIRE_NE(ours, std::string::npos);
    const std::string report = crash.output.substr(ours);
    const std::string errors = LogsOf(dir.path(), ".log.ERROR.");
    const std::string warnings = LogsOf(dir.path(), ".log.WARNING.");
    const std::string descend = "    Java: com.vornel.launchertest.Crasher.descend(I)V +";
    const std::string main = "    Java: com.vornel.launchertest.Crasher.main([Ljava/lang/String;)V +";
    const std::string stopped = "    Java: ... (frames past the first 1024 not walked)\n";
    if (!c.past_limit) {
      // Every call, and the outermost frame: on standard error, in the ERROR log, and again in
      // the failing thread's entry of the dump (the WARNING log holds the ERROR records too).
      EXPECT_EQ(Count(report, descend), 300u);
      EXPECT_EQ(Count(errors, descend), 300u);
      EXPECT_EQ(Count(warnings, descend), 600u);
      EXPECT_EQ(Count(report, main), 1u);
      EXPECT_EQ(Count(errors, main), 1u);
      EXPECT_EQ(Count(warnings, main), 2u);
      EXPECT_EQ(Count(report, stopped), 0u);
    } else {
      CAPTURE(report.substr(0, 4000));
      EXPECT_EQ(Count(report, "    Java: "), 1025u);
      EXPECT_EQ(Count(report, stopped), 1u);
      EXPECT_EQ(Count(errors, stopped), 1u);
      EXPECT_EQ(Count(warnings, stopped), 2u);
      EXPECT_EQ(Count(report, main), 0u);
    }
  }
}

// The names of the JVM's unnamed code blobs ("v  ~BufferBlob::NAME") among the native frames of
// the JVM's report, the innermost first.
std::vector<std::string> BufferBlobFrames(const std::string& hs_err) {
  std::vector<std::string> names;
  const size_t from = hs_err.find("Native frames:");
  if (from == std::string::npos) return names;
  std::istringstream lines(hs_err.substr(from, hs_err.find("Java frames:", from) - from));
  const std::string prefix = "v  ~BufferBlob::";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) names.push_back(line.substr(prefix.size()));
  }
  return names;
}

TEST_CASE("end to end: a fault through the foreign linker names its call and upcall stubs in the "
          "report's stack as the JVM's report does") {
  // qsort called through the linker calls back Java, which calls an address where nothing is
  // mapped: the stack passes the linker's stubs, code the JVM makes without a dynamic-code event,
  // which its report names.
  const ScratchDir dir;
  const zuraradi_java_launcher::e2e::Run run = zuraradi_java_launcher::e2e::RunCommand(
      "cd '" + dir.path() + "' && ulimit -c 0 && JAVA_TOOL_OPTIONS=--enable-native-access=" +
      "ALL-UNNAMED exec " + kApps +
      "/foreign_crash --uid= --add-modules=jdk.incubator.foreign run");
  CAPTURE(run.output);
  REQUIRE(Contains(run.output, "sorting\n"));
  EXPECT_EQ(run.status, 128 + SIGABRT);
  std::string hs_err;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("hs_err_pid", 0) == 0) {
      hs_err = ReadFile(entry.path().string());
    }
  }
  const std::vector<std::string> blobs = BufferBlobFrames(hs_err);
  CAPTURE(hs_err.substr(0, hs_err.find("Registers:")));
  // The call stub and, below the Java comparator, the upcall stub (the JVM's walk ends there).
  REQUIRE_GE(std::set<std::string>(blobs.begin(), blobs.end()).size(), 2u);

  // Our failing thread's native frames, from the line after "PC:" to the Java frames.
  const size_t ours = run.output.find("*** SIGSEGV (@0x1000)");
  REQUIRE_NE(ours, std::string::npos);
  const size_t pc = run.output.find("PC: @", ours);
  REQUIRE_NE(pc, std::string::npos);
  std::istringstream lines(run.output.substr(pc, run.output.find("    Java: ", pc) - pc));
  std::string line;
  std::getline(lines, line);  // the PC line: nothing is mapped there
  std::vector<std::string> frames;
  while (std::getline(lines, line) && line.rfind("    @ ", 0) == 0) frames.push_back(line);
  REQUIRE_FALSE(frames.empty());
  // The call the fault's call left returns into the call stub; the blobs follow in the JVM's
  // order, each named by the JVM's name (a walk that goes on past the JVM's may find more).
  EXPECT(Contains(frames.front(), "  JVM generated: " + blobs.front()));
  std::vector<std::string> named;
  for (const std::string& frame : frames) {
    for (const std::string& blob : blobs) {
      const std::string suffix = "  JVM generated: " + blob;
      if (frame.size() >= suffix.size() &&
          frame.compare(frame.size() - suffix.size(), suffix.size(), suffix) == 0) {
        named.push_back(blob);
        break;
      }
    }
  }
  REQUIRE_GE(named.size(), blobs.size());
  EXPECT(std::vector<std::string>(named.begin(), named.begin() + blobs.size()) == blobs);
}

#endif  // !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

}  // namespace
