// The failure signal handler in whole processes: forked children that ran InitVornel, started
// library threads and then crash. Each child's standard error, log files and status file are read
// by the parent.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/failure_signal_handler.h"
#include "base/init_vornel.h"
#include "core/log/check.h"
#include "core/synchronization/notification.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "thread/thread.h"

namespace failure_test {

// --- What the children run (not inlined, so that stacks name them) --------------------------

__attribute__((noinline)) void ParkedWorkerBody(core::Notification* started) {
  started->Notify();
  for (;;) pause();
}

class ParkedWorker : public Thread {
 public:
  ParkedWorker() : Thread(thread::Options(), "parked") {}
  core::Notification started;

 protected:
  void Run() override { ParkedWorkerBody(&started); }
};

// The sanitizers would report the faults themselves: these functions go unchecked.
#define CRASHER __attribute__((noinline, no_sanitize("address", "undefined")))

CRASHER void CrashByNullWrite() {
  volatile int* volatile target = nullptr;
  *target = 1;
  asm volatile("");
}

CRASHER void CrashByReadPastTruncatedMapping(const volatile char* mapped) {
  (void)mapped[4096];
  asm volatile("");
}

CRASHER void CrashByDivisionByZero(const volatile int* zero) {
  volatile int quotient = 7 / *zero;
  (void)quotient;
}

CRASHER void CrashByUd2() { asm volatile("ud2"); }

__attribute__((noinline)) void CrashByAbort() {
  abort();
  asm volatile("");
}

__attribute__((noinline)) void CrashByFailedCheck() {
  volatile int answer = 41;
  CHECK_EQ(answer, 42) << "the answer moved";
}

std::string dir_for_files;

void NullWrite() { CrashByNullWrite(); }

void TruncatedMapping() {
  const std::string path = dir_for_files + "/mapped";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, 8192) != 0) _exit(90);
  void* mapped = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(91);
  CrashByReadPastTruncatedMapping(static_cast<const volatile char*>(mapped));
}

void DivisionByZero() {
  static volatile int zero = 0;
  CrashByDivisionByZero(&zero);
}

void Ud2() { CrashByUd2(); }
void TermFromSelf() {
  syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), SIGTERM);
}
void Abort() { CrashByAbort(); }
void FailedCheck() { CrashByFailedCheck(); }

// Runs InitVornel as program "failure_test" with logs and the status file in `dir`, and starts
// three library threads that wait.
void InitWithThreads(const std::string& dir, std::vector<std::string> extra_flags = {}) {
  // The test framework's own crash handlers would be kept: start as a fresh process does.
  for (int s : {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGTRAP}) signal(s, SIG_DFL);
  setenv("VORNEL_STATUS_DIR", dir.c_str(), 1);
  static std::vector<std::string> storage;
  storage = {"failure_test", "--log_dir=" + dir, "--uid=", "--syslog_on_start=false"};
  storage.insert(storage.end(), extra_flags.begin(), extra_flags.end());
  static std::vector<char*> args;
  args.clear();
  for (std::string& s : storage) args.push_back(s.data());
  args.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  char** argv = args.data();
  InitVornel("failure test", &argc, &argv, true);
  for (int i = 0; i < 3; ++i) {
    auto* worker = new ParkedWorker;
    worker->Start();
    worker->started.WaitForNotification();
  }
  fprintf(stderr, "child pid %d\n", static_cast<int>(getpid()));
}

// --- What the parent reads -------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The INFO log (every record) of the child.
std::string InfoLog(const std::string& dir) {
  std::string text;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return text;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("failure_test.", 0) == 0 && name.find(".log.INFO.") != std::string::npos) {
      text += ReadFile(dir + "/" + name);
    }
  }
  closedir(d);
  return text;
}

int ChildPid(const std::string& output) {
  const size_t at = output.find("child pid ");
  return at == std::string::npos ? -1 : atoi(output.c_str() + at + 10);
}

bool Matches(const std::string& pattern, const std::string& text) {
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// The line of `text` that starts with `prefix`; empty when none.
std::string LineStartingWith(const std::string& text, const std::string& prefix) {
  size_t at = text.rfind(prefix, 0) == 0 ? 0 : text.find("\n" + prefix);
  if (at == std::string::npos) return "";
  if (text[at] == '\n') ++at;
  const size_t end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer does not support threads in a forked child

TEST_CASE("A crashing child reports, logs every thread, leaves its status and ends by the signal") {
  struct Case {
    const char* name;
    void (*crash)();
    int signal;
    const char* report;    // the report line after the PID and TID; %d: the child's pid
    const char* function;  // the crashing function, which "PC: @" names; empty: the C library
    bool quiet;            // the fatal log message wrote its stack: no second one
    const char* status;    // fnmatch pattern of STATUS; null: no status file
  };
  const Case cases[] = {
      {"null write", NullWrite, SIGSEGV, "*** SIGSEGV (@0x0) (see *) received by PID %d (TID %d)",
       "CrashByNullWrite", false, "Killed by signal 11!"},
      {"truncated mapping", TruncatedMapping, SIGBUS,
       "*** SIGBUS (@0x*) (see *) received by PID %d (TID %d)", "CrashByReadPastTruncatedMapping",
       false, "Killed by signal 7!"},
      {"division by zero", DivisionByZero, SIGFPE,
       "*** SIGFPE (@0x*) (see *) received by PID %d (TID %d)", "CrashByDivisionByZero", false,
       "Killed by signal 8!"},
      {"ud2", Ud2, SIGILL, "*** SIGILL (@0x*) (see *) received by PID %d (TID %d)", "CrashByUd2",
       false, "Killed by signal 4!"},
      {"abort", Abort, SIGABRT, "*** SIGABRT received by PID %d (TID %d)*from PID %d; stack trace:",
       "", false, "Killed by signal 6!"},
      {"SIGTERM", TermFromSelf, SIGTERM,
       "*** SIGTERM received by PID %d (TID %d)*from PID %d; stack trace:", "", false,
       "Killed by signal 15!"},
      {"failed CHECK", FailedCheck, SIGABRT, "*** SIGABRT received by PID %d (TID %d)*from PID %d; *",
       "", true, "*Check failed: answer == 42 (41 vs. 42) the answer moved*"},
  };
  // The thread library's dumper waits 10 ms for each thread to answer; on a loaded machine a
  // thread may miss that, and the dump then says how many stacks it lacks. Such a run is the
  // machine's and the case runs again (up to kAttempts times, which only a dumper that never gets
  // the stacks uses up); a run that lacks a stack without saying so is checked as it is.
  constexpr int kAttempts = 50;
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    std::unique_ptr<testing::TempDir> dir_holder;
    testing::ChildResult r;
    std::string log;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      dir_holder = std::make_unique<testing::TempDir>();
      dir_for_files = dir_holder->path();
      r = testing::RunInChild([&] {
        InitWithThreads(dir_holder->path());
        c.crash();
      });
      log = InfoLog(dir_holder->path());
      if (Count(log, "failure_test::ParkedWorker::Run()") == 3 ||
          log.find("---- no stack trace for ") == std::string::npos) {
        break;
      }
    }
    const testing::TempDir& dir = *dir_holder;
    CAPTURE(r.output);
    EXPECT(r.signaled);
    EXPECT_EQ(r.signal_number, c.signal);
    const int pid = ChildPid(r.output);
    REQUIRE_GT(pid, 0);

    char pattern[256];
    snprintf(pattern, sizeof pattern, c.report, pid, pid, pid);
    const std::string report = LineStartingWith(r.output, "*** SIG");
    EXPECT(Matches(std::string(pattern) + "***", report));
    EXPECT_EQ(Count(r.output, "received by PID"), 1u);
    const std::string pc_line = LineStartingWith(r.output, "PC: @ ");
    EXPECT_EQ(pc_line.empty(), c.quiet);
    EXPECT_NE(pc_line.find(c.function), std::string::npos);

    EXPECT_NE(log.find("--- CPU registers: ---"), std::string::npos);
    EXPECT_NE(log.find("rip="), std::string::npos);
    EXPECT_EQ(log.find("--- Stack contents: ---") != std::string::npos, !c.quiet);
    // Every library thread's stack, by its body's name.
    EXPECT_EQ(Count(log, "failure_test::ParkedWorker::Run()"), 3u);

    const std::string status_path = dir.path() + "/STATUS";
    if (c.status == nullptr) {
      EXPECT_FALSE(FileExists(status_path));
    } else {
      const std::string status = ReadFile(status_path);
      CAPTURE(status);
      EXPECT(Matches(c.status, status));
    }
  }
}

// --- Robustness ------------------------------------------------------------------------------

void FaultingCallback(FailureContext) { CrashByNullWrite(); }

TEST_CASE("A fault in a signal-safe failure callback ends the child by that signal") {
  const testing::TempDir dir;
  const testing::ChildResult r = testing::RunInChild([&] {
    InitWithThreads(dir.path());
    RunSignalSafeOnFailure(FaultingCallback, nullptr);
    CrashByUd2();
  });
  CAPTURE(r.output);
  EXPECT(r.signaled);
  EXPECT_EQ(r.signal_number, SIGSEGV);
  EXPECT_NE(r.output.find("*** SIGILL (@0x"), std::string::npos);
  EXPECT(Matches("*Signal 11 raised at PC: 0x* while already in FailureSignalHandler!\n*",
                 r.output));
  EXPECT_EQ(r.output.find("raised new signal"), std::string::npos);
}

constexpr unsigned char kPaint = 0xa5;
constexpr size_t kAlternateStackBudgetBytes = 48 * 1024;
std::atomic<bool> keep_recursing{true};

CRASHER int RecurseForever(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (!keep_recursing.load(std::memory_order_relaxed)) return pad[0];
  return RecurseForever(depth + 1) + pad[0];
}

// Run inside the handler on the failing thread: how much of its painted alternate stack is used.
void ReportAlternateStackUse(FailureContext) {
  stack_t ss = {};
  if (sigaltstack(nullptr, &ss) != 0 || ss.ss_sp == nullptr) return;
  const auto* bytes = static_cast<const unsigned char*>(ss.ss_sp);
  size_t untouched = 0;
  while (untouched < ss.ss_size && bytes[untouched] == kPaint) ++untouched;
  fprintf(stderr, "alternate stack used: %zu of %zu\n", ss.ss_size - untouched, ss.ss_size);
}

class Recursing : public Thread {
 public:
  Recursing() : Thread(thread::Options(), "recursing") {}

 protected:
  void Run() override {
    stack_t ss = {};
    if (sigaltstack(nullptr, &ss) != 0 || ss.ss_sp == nullptr) _exit(80);
    memset(ss.ss_sp, kPaint, ss.ss_size);
    RecurseForever(0);
  }
};

TEST_CASE("Endless recursion in a library thread shows the stack-overflow banner") {
  const testing::TempDir dir;
  const testing::ChildResult r = testing::RunInChild([&] {
    InitWithThreads(dir.path());
    RunOnFailure(ReportAlternateStackUse, nullptr);
    (new Recursing)->Start();
    for (;;) pause();
  });
  CAPTURE(r.output);
  EXPECT(r.signaled);
  EXPECT_EQ(r.signal_number, SIGSEGV);
  EXPECT_NE(r.output.find("*** SIGSEGV (@0x"), std::string::npos);
  const std::string log = InfoLog(dir.path());
  EXPECT(Matches("*\n**************************************************\n"
                 "STACK OVERFLOW DETECTED in operation on 0x*\n*\n"
                 "**************************************************\n"
                 "--- Stack contents: ---\n*", log));
  const size_t at = r.output.find("alternate stack used: ");
  REQUIRE_NE(at, std::string::npos);
  const size_t used = strtoul(r.output.c_str() + at + 22, nullptr, 10);
  EXPECT_GT(used, 0u);
  EXPECT_LT(used, kAlternateStackBudgetBytes);
}

// Two library threads crash; the first holds its report back until the second sleeps in the
// handler's wait.
std::atomic<bool> second_may_crash{false};
std::atomic<pid_t> second_tid{0};

bool SleepingInTheKernel(pid_t tid) {
  const std::string syscall_now =
      ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return syscall_now.rfind("35 ", 0) == 0 || syscall_now.rfind("230 ", 0) == 0;
}

void LetTheSecondCrash(FailureContext) {
  second_may_crash.store(true);
  constexpr int kMaxPolls = 100000;
  for (int i = 0; i < kMaxPolls && !SleepingInTheKernel(second_tid.load()); ++i) usleep(1000);
}

class Crasher : public Thread {
 public:
  explicit Crasher(bool second) : Thread(thread::Options(), "crasher"), second_(second) {}

 protected:
  void Run() override {
    if (second_) {
      second_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      while (!second_may_crash.load()) usleep(100);
    }
    CrashByNullWrite();
  }

 private:
  bool second_;
};

TEST_CASE("Two threads crashing together give one report and the raised-new-signal line") {
  const testing::TempDir dir;
  const testing::ChildResult r = testing::RunInChild([&] {
    InitWithThreads(dir.path());
    RunSignalSafeOnFailure(LetTheSecondCrash, nullptr);
    (new Crasher(true))->Start();
    while (second_tid.load() == 0) usleep(100);
    fprintf(stderr, "second tid %d\n", static_cast<int>(second_tid.load()));
    (new Crasher(false))->Start();
    for (;;) pause();
  });
  CAPTURE(r.output);
  EXPECT(r.signaled);
  EXPECT_EQ(r.signal_number, SIGSEGV);
  EXPECT_EQ(Count(r.output, "received by PID"), 1u);
  const size_t at = r.output.find("second tid ");
  REQUIRE_NE(at, std::string::npos);
  const int second = atoi(r.output.c_str() + at + 11);
  const std::string report = LineStartingWith(r.output, "*** SIG");
  const size_t tid_at = report.find("(TID ");
  REQUIRE_NE(tid_at, std::string::npos);
  const int first = atoi(report.c_str() + tid_at + 5);
  EXPECT_NE(first, second);
  EXPECT_NE(r.output.find("tid: " + std::to_string(second) + " raised new signal (old_tid: " +
                          std::to_string(first) + ")"),
            std::string::npos);
}

// --- Core files ------------------------------------------------------------------------------

// The soft core limit of this machine's processes may be 0 ("no core"): the child raises it.
void RaiseCoreLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) != 0) _exit(81);
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_CORE, &limit) != 0) _exit(82);
}

void PrintCoreLimitAfterTheCore(FailureContext) {
  struct rlimit limit;
  getrlimit(RLIMIT_CORE, &limit);
  fprintf(stderr, "core limit after the core: %llu %llu\n",
          static_cast<unsigned long long>(limit.rlim_cur),
          static_cast<unsigned long long>(limit.rlim_max));
}

class RecursingWithTid : public Recursing {
 protected:
  void Run() override {
    fprintf(stderr, "crashing tid %d\n", static_cast<int>(syscall(SYS_gettid)));
    Recursing::Run();
  }
};

void Overflow() {
  (new RecursingWithTid)->Start();
  for (;;) pause();
}

TEST_CASE("A crashing child leaves a core named by its thread id that gdb reads, and no kernel "
          "core") {
  struct Case {
    const char* name;
    void (*crash)();
    int signal;
    const char* function;  // a frame below "<signal handler called>"
  };
  const Case cases[] = {
      {"null write", NullWrite, SIGSEGV, "CrashByNullWrite"},
      {"truncated mapping", TruncatedMapping, SIGBUS, "CrashByReadPastTruncatedMapping"},
      {"division by zero", DivisionByZero, SIGFPE, "CrashByDivisionByZero"},
      {"abort", Abort, SIGABRT, "CrashByAbort"},
      {"failed CHECK", FailedCheck, SIGABRT, "CrashByFailedCheck"},
      {"stack overflow in a thread", Overflow, SIGSEGV, "RecurseForever"},
  };
  char program[4096];
  const ssize_t program_length = readlink("/proc/self/exe", program, sizeof program - 1);
  REQUIRE_GT(program_length, 0);
  program[program_length] = '\0';
  // One gdb reads every core, each after a line that names its case: the program's symbols, most
  // of gdb's work, are read once.
  std::vector<std::unique_ptr<testing::TempDir>> dirs;
  std::string gdb = "gdb -nx -batch";
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    dirs.push_back(std::make_unique<testing::TempDir>());
    const testing::TempDir& dir = *dirs.back();
    dir_for_files = dir.path();
    const testing::ChildResult r = testing::RunInChild([&] {
      // A kernel core ("core" in the working directory) would land beside ours.
      if (chdir(dir.path().c_str()) != 0) _exit(83);
      RaiseCoreLimit();
      InitWithThreads(dir.path(), {"--userspace_coredumper_pattern=" + dir.path() + "/core.%p"});
      RunOnFailure(PrintCoreLimitAfterTheCore, nullptr);
      c.crash();
    });
    CAPTURE(r.output);
    EXPECT(r.signaled);
    EXPECT_EQ(r.signal_number, c.signal);
    const size_t tid_at = r.output.find("crashing tid ");
    const int tid = tid_at == std::string::npos ? ChildPid(r.output)
                                                : atoi(r.output.c_str() + tid_at + 13);
    REQUIRE_GT(tid, 0);
    const std::string core = dir.path() + "/core." + std::to_string(tid);
    REQUIRE(FileExists(core));
    EXPECT_FALSE(FileExists(dir.path() + "/core"));
    EXPECT_NE(r.output.find("core limit after the core: 0 0\n"), std::string::npos);
    gdb += " -ex 'echo core of " + name + "\\n' -ex 'core-file " + core + "' -ex bt";
  }
  const std::string all = testing::RunCommand(gdb + " '" + program + "' 2>&1");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = cases[i].name;
    CAPTURE(name);
    const size_t begin = all.find("core of " + name + "\n");
    REQUIRE_NE(begin, std::string::npos);
    const size_t end = i + 1 < std::size(cases)
                           ? all.find("core of " + std::string(cases[i + 1].name) + "\n", begin)
                           : all.size();
    const std::string bt = all.substr(begin, end - begin);
    CAPTURE(bt);
    const size_t handler_at = bt.find("<signal handler called>");
    REQUIRE_NE(handler_at, std::string::npos);
    EXPECT_NE(bt.find(cases[i].function, handler_at), std::string::npos);
  }
}

#endif  // !__SANITIZE_THREAD__

}  // namespace failure_test
