// The failure-time core dumper called directly in forked children: where the core goes (file,
// logging directory, abstract socket), the size limit, and SIGTERM turning cores off.
#include "base/userspace_coredumper.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <ucontext.h>

#include "base/commandlineflags.h"
#include "base/failure_signal_handler.h"
#include "base/internal/startup_hooks.h"
#include "base/log_file.h"
#include "base/log_file_flags.h"
#include "base/syslog_util.h"
#include "core/flags/flag.h"
#include "core/log/globals.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/refused_calls.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "testing/unix_listener.h"

namespace {

using testing::CountOccurrences;
using testing::Matches;

// Exercises the failure-time core dumper in forked children and judges it from the parent by the
// child's standard error, its exit and the files it leaves in a temporary directory. Most cases
// follow one path: PrepareCoreChild sets logging, limits and directories, the case sets its
// pattern flag, and DumpAsIfFailing calls the dumper without raising a signal. Flags, limits,
// capabilities and working directory changed in a child end with it, while the pure path tests run
// in the test process and put their flags back. The crash cases raise a real signal under
// installed handlers, or execute a separate program.
bool CoreFileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Sets the pattern flag for its lifetime.
class ScopedCorePattern {
 public:
  // The old value is read in the initializer list, before the body overwrites the flag; read any
  // later, the flag would give back the new pattern and the destructor would restore nothing.
  explicit ScopedCorePattern(const std::string& pattern)
      : saved_(core::GetFlag(FLAGS_userspace_coredumper_pattern)) {
    core::SetFlag(&FLAGS_userspace_coredumper_pattern, pattern);
  }
  // Runs at the end of each loop pass in the path tests, so the next case starts from the value
  // the flag had before the first one.
  ~ScopedCorePattern() { core::SetFlag(&FLAGS_userspace_coredumper_pattern, saved_); }

 private:
  std::string saved_;
};

// Calls DetermineUserspaceCorefilePath in the test process itself, with thread ID 1234, and checks
// both the text and the returned flag. A cut path must still be NUL-terminated and hold the
// characters that fit.
TEST_CASE("The core path expands %p and %%, drops other escapes and says when it was cut") {
  struct Case {
    const char* pattern;
    bool includes_pid;
    // Counts the terminating NUL: 65 leaves room for 64 characters.
    size_t length;
    // Null stands for the one expectation that is computed below, the first 64 characters of
    // long_pattern.
    const char* path;
    bool whole;
  };
  // 79 characters long: a slash, 70 letters and the 8 of "/core.%p". The first 64 are the slash
  // and 63 letters, so the cut comes before the escape is reached.
  const std::string long_pattern = "/" + std::string(70, 'd') + "/core.%p";
  // "/x/core.%p" expands to 12 characters, so 13 bytes are the least that hold it with its NUL.
  // With 12 bytes the last digit is lost ("/x/core.123"), with 10 only the first digit stays
  // ("/x/core.1"): the cut can fall inside the expanded number.
  const Case cases[] = {
      {"/x/core.%p", false, 65, "/x/core.1234", true},
      {"core.%p.%%.%q.end", false, 65, "core.1234.%..end", true},
      {"@core", false, 65, "@core", true},
      {"tail%", false, 65, "tail", true},
      {"/x/core.%p", false, 10, "/x/core.1", false},
      {"/x/core.%p", false, 13, "/x/core.1234", true},
      {"/x/core.%p", false, 12, "/x/core.123", false},
      {long_pattern.c_str(), false, 65, nullptr, false},  // the first 64 characters
      {"", false, 65, "core", true},
      {"", true, 65, "core.01234", true},
  };
  // Unlike the pattern, this flag has no scoped helper, so it is saved here and put back by hand
  // after the loop; later tests in the same process would otherwise see the last case's value.
  const bool saved_includes_pid = core::GetFlag(FLAGS_userspace_coredumper_file_includes_pid);
  for (const Case& c : cases) {
    const std::string pattern = c.pattern;
    CAPTURE(pattern);
    const ScopedCorePattern scoped(pattern);
    core::SetFlag(&FLAGS_userspace_coredumper_file_includes_pid, c.includes_pid);
    char path[128];
    // Filled with a visible character so that a path left without its NUL would carry 'z'
    // characters into the comparison instead of ending by luck on a zero byte.
    memset(path, 'z', sizeof path);
    const bool whole = base::internal::DetermineUserspaceCorefilePath(1234, path, c.length);
    const std::string expected = c.path != nullptr ? c.path : long_pattern.substr(0, 64);
    EXPECT_EQ(std::string(path), expected);
    EXPECT_EQ(whole, c.whole);
  }
  core::SetFlag(&FLAGS_userspace_coredumper_file_includes_pid, saved_includes_pid);
}

// The boundary lies in storing the flag, not only in expanding it: the output buffer is PATH_MAX
// bytes in every case, and only the pattern's length changes.
TEST_CASE("A pattern of PATH_MAX characters or more is taken and expands to no whole path") {
  // One under PATH_MAX fits whole; from PATH_MAX on the flag's value no longer fits its store.
  const struct {
    size_t size;
    bool whole;
  } cases[] = {{PATH_MAX - 1, true}, {PATH_MAX, false}, {PATH_MAX + 100, false}};
  for (const auto& c : cases) {
    CAPTURE(c.size);
    // The leading slash counts, so the pattern has exactly c.size characters.
    const std::string pattern = "/" + std::string(c.size - 1, 'd');
    const ScopedCorePattern scoped(pattern);
    std::string path(PATH_MAX, 'z');
    const bool whole = base::internal::DetermineUserspaceCorefilePath(1234, path.data(), PATH_MAX);
    EXPECT_EQ(whole, c.whole);
    // Going through c_str() ends the string at the first NUL and leaves out the 'z' filling after
    // it. For the shortest case the substring is the whole pattern; for the other two it is the
    // part that fits beside the NUL.
    EXPECT_EQ(std::string(path.c_str()), pattern.substr(0, PATH_MAX - 1));
  }
}

TEST_CASE("The core's byte limit follows the resource limit or the flag in 64 bits") {
  struct Case {
    rlim_t soft;
    int32_t limit_mb;
    uint64_t bytes;
  };
  // The MiB value is multiplied by 1048576: 100 gives 104857600, and 4096 gives 4294967296, which
  // is 2 to the 32nd and would come out as 0 in 32-bit arithmetic, that is, as "no core".
  const Case cases[] = {
      {0, 100, 0},                          // a soft limit of 0: no core, whatever the flag
      {1, 100, 104857600},                  // any other soft limit: the flag decides
      {RLIM_INFINITY, 100, 104857600},
      {RLIM_INFINITY, 4096, 4294967296},    // past 32 bits
      {RLIM_INFINITY, -1, RLIM_INFINITY},   // -1: the resource limit, here none
      {5000000, -1, 5000000},
  };
  for (const Case& c : cases) {
    CAPTURE(c.soft);
    CAPTURE(c.limit_mb);
    // The hard limit is unlimited in every case, so a difference in the result can come only from
    // the soft limit or the flag.
    const struct rlimit limit = {c.soft, RLIM_INFINITY};
    EXPECT_EQ(base::internal::UserspaceCoreLimitBytes(limit, c.limit_mb), c.bytes);
  }
}

// The child's view: raw INFO logs on standard error, the soft core limit raised (the test
// harness lowers it) and the logging directories computed from --log_dir.
void PrepareCoreChild(const std::string& log_dir) {
  core::SetStderrThreshold(core::LogSeverity::kInfo);
  struct rlimit limit;
  // Each setup step that can fail leaves with its own status, so a failed run tells which step it
  // was. _exit skips the exit handlers and stream flushing the child inherited from the test
  // process.
  if (getrlimit(RLIMIT_CORE, &limit) != 0) _exit(81);
  // Raising the soft limit up to the hard one needs no privilege. Where the hard limit is 0 the
  // soft one stays 0 too, and the cases that expect a core cannot pass.
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_CORE, &limit) != 0) _exit(82);
  core::SetFlag(&FLAGS_log_dir, log_dir);
  // Comes after the flag is set because the list is computed from its value. For the same reason a
  // test that steers the choice by environment variables sets them before it calls
  // PrepareCoreChild.
  base_logging::logging_internal::LoggingDirectories();
}

// Stands in for the signal handler: no siginfo, no context, a base alarm of 10 seconds. The
// process ID serves as thread ID, which holds on the child's main thread. As no signal is raised
// the call returns, so a child can dump twice or print its state afterwards. The gdb test looks
// for this function's name in the backtrace, so renaming it means changing that test.
void DumpAsIfFailing(int signal) {
  base::internal::CallUserSpaceCoreDumper(signal, nullptr, nullptr, getpid(), 10);
}

// The child fails twice on purpose. Counting one connection attempt over both calls shows that the
// first failed connect is remembered; a single call could not tell that from a dumper that tries
// the socket every time.
TEST_CASE("The default pattern without a listener writes \"core\" in the log directory and the "
          "next failure skips the socket (child)") {
  const testing::TempDir dir;
  const testing::ChildResult r = testing::RunInChild([&] {
    PrepareCoreChild(dir.path());
    core::SetFlag(&FLAGS_userspace_coredumper_pattern, std::string("@core"));
    DumpAsIfFailing(SIGSEGV);
    DumpAsIfFailing(SIGSEGV);
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(CountOccurrences(r.output, "Attempting to connect to coredump socket @core"), 1u);
  EXPECT_EQ(CountOccurrences(r.output, "Failed to connect to coredump socket @core"), 1u);
  EXPECT(CoreFileExists(dir.path() + "/core"));
  EXPECT_NE(r.output.find("WriteCoreDumpWith(" + dir.path() + "/core) returns: 0"),
            std::string::npos);
}

// The suffix is added to a directory that exists, so the three spellings name the same place and
// only the reported text can differ. The expected lines hold the full path, so a doubled slash
// makes the count 0.
TEST_CASE("A core in the log directory is named with one slash, whether or not the directory "
          "ends in one (child)") {
  // The default log directories end in "/" ("/tmp/"): the lines read "/tmp//core".
  for (const char* suffix : {"", "/", "//"}) {
    const testing::TempDir dir;
    CAPTURE(suffix);
    const testing::ChildResult r = testing::RunInChild([&] {
      PrepareCoreChild(dir.path() + suffix);
      core::SetFlag(&FLAGS_userspace_coredumper_pattern, std::string("core"));
      DumpAsIfFailing(SIGSEGV);
    });
    CAPTURE(r.output);
    EXPECT(r.exited);
    EXPECT(CoreFileExists(dir.path() + "/core"));
    EXPECT_EQ(CountOccurrences(r.output, "WriteCoreDumpWith(" + dir.path() + "/core) returns: 0"),
              1u);
    EXPECT_EQ(CountOccurrences(r.output, "Core dump written to " + dir.path() + "/core\n"), 1u);
  }
}

TEST_CASE("A core in a relative directory is named from the working directory without its \".\" "
          "components (child)") {
  // `--log_dir=.` said "Core dump written to /home/u/./core".
  struct Case {
    const char* log_dir;
    const char* pattern;
    const char* where;  // below the working directory
  };
  // With a pattern that has no directory, the core goes to the log directory. The last two
  // patterns have a directory of their own, and the log directory named beside them does not
  // exist, so a core can appear only if the pattern's directory is used.
  constexpr Case kCases[] = {
      {".", "core", "/core"},
      {"./", "core", "/core"},
      {".//sub", "core", "/sub/core"},
      {"sub", "core", "/sub/core"},
      {"/nonexistent", "./sub/core.x", "/sub/core.x"},
      {"/nonexistent", "././core.x", "/core.x"},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.log_dir);
    CAPTURE(c.pattern);
    const testing::TempDir dir;
    REQUIRE(mkdir((dir.path() + "/sub").c_str(), 0755) == 0);
    const testing::ChildResult r = testing::RunInChild([&] {
      // Must precede the dump, since the relative directories are resolved against the working
      // directory. Each case has its own fresh one, so a core left by an earlier case cannot
      // satisfy the check.
      if (chdir(dir.path().c_str()) != 0) _exit(83);
      PrepareCoreChild(c.log_dir);
      core::SetFlag(&FLAGS_userspace_coredumper_pattern, std::string(c.pattern));
      DumpAsIfFailing(SIGSEGV);
    });
    CAPTURE(r.output);
    EXPECT(r.exited);
    EXPECT(CoreFileExists(dir.path() + c.where));
    // The two counts work together: one line of this kind in all, and that line naming exactly
    // this path.
    EXPECT_EQ(CountOccurrences(r.output, "Core dump written to "), 1u);
    EXPECT_EQ(CountOccurrences(r.output, "Core dump written to " + dir.path() + c.where + "\n"),
              1u);
  }
}

TEST_CASE("A SIGTERM failure writes no core and turns cores off for later failures (child)") {
  const testing::TempDir dir;
  const testing::ChildResult r = testing::RunInChild([&] {
    PrepareCoreChild(dir.path());
    core::SetFlag(&FLAGS_userspace_coredumper_pattern, dir.path() + "/core.%p");
    // The order matters: SIGTERM comes first, and the SIGSEGV after it, which would write a core
    // on its own, must find cores turned off.
    DumpAsIfFailing(SIGTERM);
    DumpAsIfFailing(SIGSEGV);
    struct rlimit limit;
    getrlimit(RLIMIT_CORE, &limit);
    // Prints both halves of the limit because the test expects both at 0. With the hard limit at 0
    // an unprivileged process cannot raise the soft one again.
    fprintf(stderr, "limit %llu %llu\n", static_cast<unsigned long long>(limit.rlim_cur),
            static_cast<unsigned long long>(limit.rlim_max));
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(CountOccurrences(r.output, "Core dump has been disabled."), 1u);
  EXPECT_EQ(r.output.find("Attempting to dump core"), std::string::npos);
  EXPECT_NE(r.output.find("limit 0 0\n"), std::string::npos);
  // grep -c prints 0 but exits with status 1 when nothing matches; "|| true" keeps that from
  // counting as a failed command.
  EXPECT_EQ(testing::RunCommand("ls " + dir.path() + " | grep -c '^core' || true"), "0\n");
}

TEST_CASE("A limit in MiB writes no core under a soft core limit of 0 (child)") {
  const testing::TempDir dir;
  const testing::ChildResult r = testing::RunInChild([&] {
    PrepareCoreChild(dir.path());
    struct rlimit limit;
    getrlimit(RLIMIT_CORE, &limit);
    // Undoes the raise made by PrepareCoreChild just before. It is the case {0, 100, 0} of the
    // limit table carried through a whole dump: the 100 MiB flag does not override a soft limit of
    // 0.
    limit.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &limit);
    core::SetFlag(&FLAGS_userspace_coredumper_limit_mb, 100);
    core::SetFlag(&FLAGS_userspace_coredumper_pattern, dir.path() + "/core");
    DumpAsIfFailing(SIGSEGV);
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  // The attempt must still be logged: the missing file is then due to the limit and not to a
  // dumper that was never entered.
  EXPECT_NE(r.output.find("Attempting to dump core"), std::string::npos);
  EXPECT_FALSE(CoreFileExists(dir.path() + "/core"));
}

TEST_CASE("With every descriptor taken, a core that was not to be written says only the limit, "
          "one that was says why it failed (child)") {
  // The thread listing fails without a free descriptor; under a core limit of 0 its reason
  // was said as well, after "No core dump written: <path>: ...", beside the limit's line.
  static const char kLimitLine[] =
      "No core dump written: the core file size limit is 0 (raise it with ulimit -c)\n";
  struct Case {
    bool core_limit_zero;
    size_t limit_lines;
    size_t reason_lines;
  };
  // The two message counts are mirror images: under a limit of 0 only the limit is named,
  // otherwise only the failure's own reason. The check for a single "No core dump written" below
  // rules out a further line in other words.
  const Case cases[] = {{true, 1, 0}, {false, 0, 1}};
  for (const Case& c : cases) {
    CAPTURE(c.core_limit_zero);
    const testing::TempDir dir;
    const std::string core = dir.path() + "/core";
    const testing::ChildResult r = testing::RunInChild([&] {
      PrepareCoreChild(dir.path());
      struct rlimit limit;
      if (c.core_limit_zero) {
        getrlimit(RLIMIT_CORE, &limit);
        limit.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &limit);
      }
      core::SetFlag(&FLAGS_userspace_coredumper_pattern, core);
      getrlimit(RLIMIT_NOFILE, &limit);
      // A low soft limit keeps the loop that uses up the descriptors short. A hard limit below 64
      // makes setrlimit fail, and the child leaves with 86.
      limit.rlim_cur = 64;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(86);
      // Opens until the process has no descriptor left and keeps them all open on purpose; they
      // are released when the child exits. Standard error was open before, so the dumper's
      // messages still get out.
      while (open("/dev/null", O_RDONLY) >= 0) {
      }
      DumpAsIfFailing(SIGSEGV);
    });
    CAPTURE(r.output);
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(CountOccurrences(r.output, kLimitLine), c.limit_lines);
    EXPECT_EQ(CountOccurrences(r.output, "No core dump written: " + core + ": "), c.reason_lines);
    EXPECT_EQ(CountOccurrences(r.output, "No core dump written"), 1u);
    EXPECT_FALSE(CoreFileExists(core));
  }
}

// Gives an empty string when getcwd fails, so the printed line then matches none of the expected
// directories.
std::string WorkingDirectory() {
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

TEST_CASE("A core that cannot be written is said with its reason, the failure goes on and the "
          "working directory stays until the re-raise (child)") {
  struct Case {
    const char* pattern;  // under the test's directory
    const char* reason;
    bool kernel_core_here;  // the directory the kernel's core should land in exists
  };
  // In the first case "/cores" exists and only its entry "taken" is in the way, so a kernel core
  // can still land in "/cores". In the second "/missing" is never made, so entering it fails and
  // the working directory must stay as it was.
  const Case cases[] = {
      {"/cores/taken", "Is a directory", true},  // the name is a directory's
      {"/missing/core", "No such file or directory", false},
  };
  for (const Case& c : cases) {
    const std::string pattern = c.pattern;
    CAPTURE(pattern);
    const testing::TempDir dir;
    const std::string work = dir.path() + "/work";
    const std::string core = dir.path() + c.pattern;
    const testing::ChildResult r = testing::RunInChild([&] {
      PrepareCoreChild(dir.path());
      // The child moves to a directory different from the core's, so that a change of directory,
      // or its absence, shows in the two lines printed below.
      if (mkdir(work.c_str(), 0700) != 0 || chdir(work.c_str()) != 0) _exit(83);
      if (mkdir((dir.path() + "/cores").c_str(), 0700) != 0) _exit(84);
      if (mkdir((dir.path() + "/cores/taken").c_str(), 0700) != 0) _exit(85);
      core::SetFlag(&FLAGS_userspace_coredumper_pattern, core);
      DumpAsIfFailing(SIGSEGV);
      fprintf(stderr, "after the dump: %s\n", WorkingDirectory().c_str());
      // Called here in place of the failure handler. The directory is printed before and after it
      // because only this call, not the dump itself, may change it.
      base::internal::EnterKernelCoreDirectory();
      fprintf(stderr, "at the re-raise: %s\n", WorkingDirectory().c_str());
    });
    CAPTURE(r.output);
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(CountOccurrences(r.output, "No core dump written: " + core + ": " + c.reason + "\n"),
              1u);
    EXPECT_EQ(CountOccurrences(r.output, "No core dump written"), 1u);
    EXPECT_NE(r.output.find("after the dump: " + work + "\n"), std::string::npos);
    // For "<dir>/cores/taken" the text before the last slash is "<dir>/cores". Comparing it with
    // what getcwd reports needs a temporary path free of symbolic links.
    const std::string kernel_core_dir =
        c.kernel_core_here ? core.substr(0, core.rfind('/')) : work;
    EXPECT_NE(r.output.find("at the re-raise: " + kernel_core_dir + "\n"), std::string::npos);
  }
}

TEST_CASE("The line saying where the core went is one write that another thread's cannot split "
          "(child)") {
  // The line went out in pieces, one write each for its words, the directory and the name: a
  // record another thread wrote meanwhile landed inside it (in about half the children).
  for (int run = 0; run < 8; ++run) {
    CAPTURE(run);
    const testing::TempDir dir;
    const std::string core = dir.path() + "/core";
    const testing::ChildResult r = testing::RunInChild([&] {
      PrepareCoreChild(dir.path());
      core::SetFlag(&FLAGS_userspace_coredumper_pattern, core);
      std::atomic<bool> stop{false};
      // Writes single bytes to the same standard error as fast as it can, so that any gap between
      // two writes of the dumper is likely to be filled with a "+". It is also a second live
      // thread while the core is written.
      std::thread noise([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          if (write(STDERR_FILENO, "+", 1) != 1) return;
        }
      });
      DumpAsIfFailing(SIGSEGV);
      stop.store(true);
      // The thread uses stop by reference, and destroying a std::thread that is still joinable
      // ends the program, so it is joined before the lambda returns.
      noise.join();
    });
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(CountOccurrences(r.output, "Core dump written to "), 1u);
    EXPECT_EQ(CountOccurrences(r.output, "Core dump written to " + core + "\n"), 1u);
  }
}

TEST_CASE("A core a tracer keeps from being written names the tracer, not the file (child)") {
  // The writer cannot attach the threads of a traced process (under gdb or strace -f): the
  // line said only "<core>: Operation not permitted", as if the file had refused.
  const testing::TempDir dir;
  const std::string core = dir.path() + "/core";
  const testing::ChildResult r = testing::RunInChild([&] {
    PrepareCoreChild(dir.path());
    core::SetFlag(&FLAGS_userspace_coredumper_pattern, core);
    // Read before the fork, so that the tracer has the ID of the process it must attach to;
    // getpid() in the tracer would give its own.
    const pid_t traced = getpid();
    int ready[2];
    if (pipe(ready) != 0) _exit(83);
    const pid_t tracer = fork();
    if (tracer < 0) _exit(84);
    if (tracer == 0) {
      // Traces its parent and lets every signal through until it is killed.
      const int null_fd = open("/dev/null", O_WRONLY);
      // Gives up the standard error inherited from the traced child.
      if (null_fd < 0 || dup2(null_fd, STDERR_FILENO) < 0) _exit(1);
      // PTRACE_SEIZE attaches without stopping the target, so the parent can go on to its read.
      // The byte is written only after the attach succeeded, which makes sure the dump starts
      // under a tracer.
      if (ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) != 0) _exit(1);
      if (write(ready[1], "t", 1) != 1) _exit(1);
      int status = 0;
      while (waitpid(traced, &status, __WALL) == traced && WIFSTOPPED(status)) {
        // A stop with a value above bit 15 is a ptrace event, which has no signal to deliver, so 0
        // is passed on. An ordinary signal stop has 0 there, and its own number from WSTOPSIG is
        // handed back; otherwise the traced process would lose the signal.
        const bool event = (status >> 16) != 0;
        ptrace(PTRACE_CONT, traced, nullptr, event ? 0 : WSTOPSIG(status));
      }
      _exit(0);
    }
    // With its own copy of the write end closed, the parent's read returns 0 when the tracer exits
    // without writing, and the child leaves with 85 instead of waiting forever.
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1) _exit(85);
    fprintf(stderr, "tracer=%d;\n", static_cast<int>(tracer));
    DumpAsIfFailing(SIGSEGV);
    // Comes after the dump, because the tracer must stay attached throughout it. Its death
    // detaches the traced process, and waitpid reaps it.
    kill(tracer, SIGKILL);
    waitpid(tracer, nullptr, 0);
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  const size_t at = r.output.find("tracer=");
  REQUIRE_NE(at, std::string::npos);
  // The number lies between "tracer=", 7 characters long, and the semicolon. In "tracer=4321;" at
  // position 0 the semicolon is at 11, and 11 - 0 - 7 leaves the 4 characters "4321".
  const std::string tracer = r.output.substr(at + 7, r.output.find(';', at) - at - 7);
  EXPECT_EQ(CountOccurrences(r.output, "No core dump written: " + core +
                                           ": Operation not permitted (the process is traced "
                                           "by PID " + tracer + ", "),
            1u);
  EXPECT_EQ(CountOccurrences(r.output, "No core dump written"), 1u);
  EXPECT_FALSE(CoreFileExists(core));
}

TEST_CASE("A core a system-call filter keeps from being written names the filter and its answer "
          "(child)") {
  // A container's or service manager's filter that refuses ptrace keeps the writer from the
  // threads: the line said "<core>: Operation not permitted", as if the file had refused, and
  // said so for a filter answering ENOSYS too.
  for (const int err : {EPERM, ENOSYS}) {
    CAPTURE(err);
    const testing::TempDir dir;
    const std::string core = dir.path() + "/core";
    const testing::ChildResult r = testing::RunInChild([&] {
      PrepareCoreChild(dir.path());
      core::SetFlag(&FLAGS_userspace_coredumper_pattern, core);
      // Installed inside the child and after its setup, so the refusal of ptrace meets the dump
      // and does not touch the test process. Two error codes are tried so that a fixed text in the
      // message cannot pass: the line must hold strerror of the code the filter returns.
      if (!testing::RefuseSystemCalls({SYS_ptrace}, err)) _exit(83);
      DumpAsIfFailing(SIGSEGV);
    });
    CAPTURE(r.output);
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(CountOccurrences(r.output, "No core dump written: " + core + ": " + strerror(err) +
                                             " (a system-call filter answers ptrace so, "),
              1u);
    EXPECT_EQ(CountOccurrences(r.output, "No core dump written"), 1u);
    EXPECT_FALSE(CoreFileExists(core));
  }
}

// Drops from the calling thread's effective set the capabilities that pass over file modes, and
// keeps the rest (CAP_SYS_PTRACE among them).
bool DropFileModeOverrides() {
  // A process ID of 0 means the calling thread. Version 3 of the interface holds 64 capability
  // bits as two 32-bit elements, hence the array below.
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Reads the current sets first, so that capset writes the other capabilities back unchanged.
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    // CAP_TO_INDEX picks the 32-bit element and CAP_TO_MASK the bit in it: CAP_DAC_OVERRIDE,
    // number 1, is bit 0x2 of element 0. Only the effective set is changed. For an ordinary user
    // the bits are clear already and nothing changes.
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  }
  return syscall(SYS_capset, &header, data) == 0;
}

TEST_CASE("A core the kernel's not-dumpable mark keeps from being written says so (child)") {
  // A process started with file capabilities or a set-user-ID bit is not dumpable: the writer
  // cannot read its /proc entries nor attach its threads, and the line read "<core>: No child
  // processes". Root's CAP_SYS_PTRACE passes over the mark: a root child gives up root for the
  // first case, and in the second keeps it, not dumpable, where only the core's directory
  // refuses the file, which is then the reason given.
  struct Case {
    const char* what;
    bool keep_root;
    const char* reason;
  };
  for (const Case& c : {Case{"without CAP_SYS_PTRACE", false,
                             ": Operation not permitted (the process is not dumpable, "},
                        Case{"with CAP_SYS_PTRACE", true, ": Permission denied\n"}}) {
    CAPTURE(c.what);
    // Only the case that keeps root needs it. The other one also runs for an ordinary user, who
    // lacks CAP_SYS_PTRACE from the start.
    if (c.keep_root && geteuid() != 0) {
      MESSAGE("skipped: needs root");
      continue;
    }
    const testing::TempDir dir;
    const std::string core_dir = dir.path() + "/cores";
    // Mode 0555 lets no one create a file there. Root passes over it by capability, which is why
    // that case drops the file-mode overrides in the child before it dumps.
    REQUIRE_EQ(mkdir(core_dir.c_str(), c.keep_root ? 0555 : 0777), 0);
    const std::string core = core_dir + "/core";
    const testing::ChildResult r = testing::RunInChild([&] {
      PrepareCoreChild(dir.path());
      core::SetFlag(&FLAGS_userspace_coredumper_pattern, core);
      // One branch keeps the root user but makes file modes count again. The other gives up the
      // group before the user, since a process that is no longer root may not change its group.
      if (c.keep_root) {
        if (!DropFileModeOverrides()) _exit(85);
      } else if (geteuid() == 0 &&
                 (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
        _exit(83);
      }
      // Set after the change of user, because Linux may itself reset this mark when a process
      // changes its credentials.
      if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(84);
      DumpAsIfFailing(SIGSEGV);
    });
    CAPTURE(r.output);
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(CountOccurrences(r.output, "No core dump written: " + core + c.reason), 1u);
    EXPECT_EQ(CountOccurrences(r.output, "No core dump written"), 1u);
    EXPECT_FALSE(CoreFileExists(core));
  }
}

TEST_CASE("A core without a directory goes into the first logging directory the process may "
          "write, where its log files go, not into one it may only open (child)") {
  // Without --log_dir the log files take the first of TMPDIR, TMP, ... in which they can be
  // made; the core took the first that opened and was refused there ("No core dump written:
  // <TMPDIR>/core: Permission denied"). A directory no one may write holds no core either.
  struct Case {
    const char* refused;  // the TMPDIR directory's mode
    bool under_tmpdir;
  };
  // The second case is the control: with the first directory writable the core must go there, so a
  // dumper that simply preferred the later directory would fail.
  const Case cases[] = {{"read-only", false}, {"writable", true}};
  for (const Case& c : cases) {
    CAPTURE(c.refused);
    const testing::TempDir dir;
    const std::string first = dir.path() + "/first";
    const std::string next = dir.path() + "/next";
    REQUIRE_EQ(mkdir(first.c_str(), c.under_tmpdir ? 0700 : 0500), 0);
    REQUIRE_EQ(mkdir(next.c_str(), 0700), 0);
    const testing::ChildResult r = testing::RunInChild([&] {
      // Without this a root child could write into the directory of mode 0500, and the refusal
      // under test would not happen.
      if (!DropFileModeOverrides()) _exit(83);
      // Removed so that a value inherited from the test run cannot enter the choice between the
      // two directories set below.
      unsetenv("TEST_TMPDIR");
      setenv("TMPDIR", first.c_str(), 1);
      setenv("TMP", next.c_str(), 1);
      // An empty log directory leaves the choice to the environment, which is why the variables
      // are set before this call.
      PrepareCoreChild("");
      core::SetFlag(&FLAGS_userspace_coredumper_pattern, std::string("core"));
      DumpAsIfFailing(SIGSEGV);
    });
    CAPTURE(r.output);
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    const std::string core = (c.under_tmpdir ? first : next) + "/core";
    EXPECT(CoreFileExists(core));
    EXPECT_EQ(CountOccurrences(r.output, "Core dump written to " + core + "\n"), 1u);
    EXPECT_EQ(CountOccurrences(r.output, "No core dump written"), 0u);
    chmod(first.c_str(), 0700);
  }
}

TEST_CASE("A core path past 64 characters is written whole, not cut onto another file (child)") {
  // The path was cut to 64 characters, which named another file: a file of the user there was
  // replaced by the core.
  const testing::TempDir dir;
  const std::string cores = dir.path() + "/" + std::string(80, 'd');
  // The path is longer than 64 characters before "/core." begins, as the 80 letters alone exceed
  // that, so the process ID never enters the cut name and it does not matter that this is the
  // parent's. With a 20-character temporary path the cut is that path, a slash and 43 letters.
  const std::string cut = (cores + "/core." + std::to_string(getpid())).substr(0, 64);
  REQUIRE_EQ(mkdir(cores.c_str(), 0700), 0);
  REQUIRE_GT(cut.size(), dir.path().size() + 1);  // the cut falls in the long directory's name
  dir.Write(cut.substr(dir.path().size() + 1), "precious");
  const testing::ChildResult r = testing::RunInChild([&] {
    PrepareCoreChild(dir.path());
    core::SetFlag(&FLAGS_userspace_coredumper_pattern, cores + "/core.%p");
    DumpAsIfFailing(SIGSEGV);
    fprintf(stderr, "dumped %d\n", static_cast<int>(getpid()));
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  const size_t at = r.output.find("dumped ");
  REQUIRE_NE(at, std::string::npos);
  // The pattern's %p becomes the child's ID, which the parent learns from its output. "dumped "
  // has 7 characters, and atoi stops at the end of the digits.
  const std::string child = std::to_string(atoi(r.output.c_str() + at + 7));
  EXPECT_EQ(testing::ReadFile(cut), "precious");
  EXPECT(CoreFileExists(cores + "/core." + child));
}

TEST_CASE("A crash whose core cannot be written leaves its status by its relative path and the "
          "kernel's core in the core directory (child)") {
  const testing::TempDir dir;
  const std::string work = dir.path() + "/work";
  const std::string cores = dir.path() + "/cores";
  const testing::ChildResult r = testing::RunInChild([&] {
    PrepareCoreChild(".");
    // The child works in one directory and aims its core at another, so a status file written
    // after a change of directory would turn up in the wrong one.
    if (mkdir(work.c_str(), 0700) != 0 || chdir(work.c_str()) != 0) _exit(83);
    if (mkdir(cores.c_str(), 0700) != 0 || mkdir((cores + "/taken").c_str(), 0700) != 0) {
      _exit(84);
    }
    setenv("VORNEL_STATUS_DIR", ".", 1);
    core::SetFlag(&FLAGS_userspace_coredumper_pattern, cores + "/taken");
    // Puts the five signals back to their default action, so that no handler inherited through the
    // fork is in place when InstallSignalHandlers runs.
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL}) signal(s, SIG_DFL);
    InstallSignalHandlers();
    raise(SIGSEGV);
  });
  CAPTURE(r.output);
  EXPECT(r.signaled);
  EXPECT_EQ(CountOccurrences(r.output, "No core dump written: " + cores + "/taken: Is a directory"),
            1u);
  // The relative status directory "." must still mean the work directory when the report is
  // written, although the kernel's core directory is entered later in the same failure. 11 is
  // SIGSEGV.
  EXPECT_EQ(testing::ReadFile(work + "/STATUS"), "Killed by signal 11!");
  EXPECT_FALSE(CoreFileExists(cores + "/STATUS"));
  // Where a kernel that writes "core" into the working directory put it.
  if (testing::ReadFile("/proc/sys/kernel/core_pattern") == "core\n" &&
      testing::ReadFile("/proc/sys/kernel/core_uses_pid") == "0\n") {
    // Checked only where the kernel names the file plainly "core" in the working directory;
    // another pattern or an added process ID would put it under a different name.
    EXPECT(CoreFileExists(cores + "/core"));
    EXPECT_FALSE(CoreFileExists(work + "/core"));
  }
}

TEST_CASE("A core sent to a listener on an abstract socket loads in gdb (child)") {
  const testing::TempDir dir;
  // Abstract names are shared by the processes of a network namespace; the process ID keeps two
  // test runs from taking the same one.
  const std::string socket_name = "vornel_core_test_" + std::to_string(getpid());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  REQUIRE_GE(listener, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The first byte stays 0, which marks an abstract name; the text follows it without a NUL.
  memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
  // An abstract name is as long as the address length says, zero bytes included. Passing the full
  // structure size would bind a longer name, padded with zeros, that a client using the exact
  // length would not reach.
  const socklen_t address_length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
  REQUIRE_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), address_length), 0);
  // The socket listens before the child is started, so its connection is queued even if the
  // collector has not reached accept yet.
  REQUIRE_EQ(listen(listener, 1), 0);
  const std::string received = dir.path() + "/received";
  std::thread collector([&] {
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    const int out = open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char buf[65536];
    // Copies until read returns 0, when the child's end of the connection is closed, or until a
    // read fails or a write falls short.
    for (ssize_t n; (n = read(peer, buf, sizeof buf)) > 0;) {
      if (write(out, buf, static_cast<size_t>(n)) != n) break;
    }
    close(out);
    close(peer);
  });
  const testing::ChildResult r = testing::RunInChild([&] {
    PrepareCoreChild(dir.path());
    core::SetFlag(&FLAGS_userspace_coredumper_pattern, "@" + socket_name);
    DumpAsIfFailing(SIGSEGV);
  });
  // Joined before the received file is opened: only then is the core complete and its descriptor
  // closed.
  collector.join();
  close(listener);
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_NE(r.output.find("returns: 0"), std::string::npos);
  EXPECT_FALSE(CoreFileExists(dir.path() + "/core"));
  REQUIRE(CoreFileExists(received));
  // The child is a fork of this test, so the running test's own executable holds the symbols for
  // its core.
  const std::string bt = testing::RunCommand("gdb -nx -batch -ex bt /proc/" +
                                             std::to_string(getpid()) + "/exe '" + received +
                                             "' 2>&1");
  CAPTURE(bt);
  EXPECT_NE(bt.find("DumpAsIfFailing"), std::string::npos);
}

#if defined(BASE_TEST_MALLOC_LOCK_CRASH_PATH)
TEST_CASE("A crash holding the allocator's lock leaves its core and no kernel core (program)") {
  const testing::TempDir dir;
  const testing::ChildResult r = testing::RunInChild([&] {
    if (chdir(dir.path().c_str()) != 0) _exit(83);
    struct rlimit limit;
    getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_CORE, &limit) != 0) _exit(82);
    // Printed before execl, which keeps the process ID, so the parent can name the core of the
    // program that replaces this child. The raised core limit and the working directory are kept
    // as well, but flags set in memory would not be, so they go on the command line.
    fprintf(stderr, "child pid %d\n", static_cast<int>(getpid()));
    const std::string log_dir = "--log_dir=" + dir.path();
    const std::string pattern = "--userspace_coredumper_pattern=" + dir.path() + "/core.%p";
    execl(BASE_TEST_MALLOC_LOCK_CRASH_PATH, BASE_TEST_MALLOC_LOCK_CRASH_PATH, log_dir.c_str(),
          pattern.c_str(), "--uid=", "--syslog_on_start=false", "--dump_stack_frames_limit=10",
          static_cast<char*>(nullptr));
    // Reached only when execl fails.
    _exit(127);
  });
  CAPTURE(r.output);
  // The handler waits for the lock after the core until its alarm aborts the process.
  EXPECT(r.Aborted());
  const size_t at = r.output.find("child pid ");
  REQUIRE_NE(at, std::string::npos);
  const std::string core = dir.path() + "/core." + std::to_string(atoi(r.output.c_str() + at + 10));
  REQUIRE(CoreFileExists(core));
  // The program runs in this directory, so a kernel core named "core" would land here.
  EXPECT_FALSE(CoreFileExists(dir.path() + "/core"));
  const std::string bt = testing::RunCommand(std::string("gdb -nx -batch -ex bt ") +
                                             BASE_TEST_MALLOC_LOCK_CRASH_PATH + " '" + core +
                                             "' 2>&1");
  CAPTURE(bt);
  // gdb lists the innermost frame first, so the text after this mark is the interrupted code.
  // Searching from there shows that the crashing function was below the handler on the stack.
  const size_t handler_at = bt.find("<signal handler called>");
  REQUIRE_NE(handler_at, std::string::npos);
  EXPECT_NE(bt.find("CrashHoldingTheAllocatorLock", handler_at), std::string::npos);
}
#endif

// The failing program as the record names it: the last component of its invocation name.
void SetFailureRecordProgram() {
  char program[] = "/opt/tools/crashy";
  char* argv[] = {program, nullptr};
  base::ResetArgv(1, argv);
  core::SetFlag(&FLAGS_syslog_on_core_dump, true);
}

TEST_CASE("With syslog_on_core_dump a failure on the five core signals sends one record (child)") {
  testing::UnixListener syslog(SOCK_DGRAM, testing::UniqueAbstractAddress("core_record"));
  struct Case {
    int signal;
    bool with_siginfo;
    bool with_context;
    const char* record;  // null: no record
  };
  // The fault address appears only for SIGSEGV and SIGBUS, and only with a siginfo; without a
  // context the program counter reads "(nil)". Both values are right-aligned in 18 columns after
  // one space. The last two signals must send nothing.
  const Case cases[] = {
      {SIGSEGV, true, true, "caught SIGSEGV @ PC:             0x1234 (addr:               0x42)"},
      {SIGBUS, true, true, "caught SIGBUS @ PC:             0x1234 (addr:               0x42)"},
      {SIGBUS, false, false, "caught SIGBUS @ PC:              (nil)"},
      {SIGFPE, true, true, "caught SIGFPE @ PC:             0x1234"},
      {SIGILL, true, false, "caught SIGILL @ PC:              (nil)"},
      {SIGABRT, false, true, "caught SIGABRT @ PC:             0x1234"},
      {SIGQUIT, true, true, nullptr},
      {SIGTERM, true, true, nullptr},
  };
  for (const Case& c : cases) {
    CAPTURE(c.signal);
    const testing::ChildResult r = testing::RunInChild([&] {
      // With the dumper off no core is written in any case, so the record is shown not to depend
      // on one.
      core::SetFlag(&FLAGS_userspace_coredumper, false);
      core::SetFlag(&FLAGS_syslog_util_log_sockaddr, syslog.address());
      SetFailureRecordProgram();
      siginfo_t info = {};
      info.si_addr = reinterpret_cast<void*>(0x42);
      ucontext_t context = {};
      // REG_RIP is the x86-64 program counter, so this test builds for that processor only.
      context.uc_mcontext.gregs[REG_RIP] = 0x1234;
      // Must be the first thing the child prints, because the parent reads the number from the
      // start of the output.
      fprintf(stderr, "%d", static_cast<int>(getpid()));
      base::internal::CallUserSpaceCoreDumper(c.signal, c.with_siginfo ? &info : nullptr,
                                              c.with_context ? &context : nullptr, getpid(), 10);
    });
    const int child_pid = atoi(r.output.c_str());
    REQUIRE(r.exited);
    const std::optional<std::string> record = syslog.Take();
    if (c.record == nullptr) {
      EXPECT_FALSE(record.has_value());
      continue;
    }
    REQUIRE(record.has_value());
    EXPECT_EQ(*record, "<139>crashy: " + std::string(c.record) + " [" +
                           std::to_string(child_pid) + "/" + std::to_string(getuid()) +
                           "], dumping core");
    // A second take must find nothing, which proves that one failure sent one record.
    EXPECT_FALSE(syslog.Take().has_value());
  }
}

TEST_CASE("A crash with syslog_on_core_dump sends its record after the core (child)") {
  const testing::TempDir dir;
  testing::UnixListener syslog(SOCK_DGRAM, testing::UniqueAbstractAddress("crash_record"));
  const testing::ChildResult r = testing::RunInChild([&] {
    PrepareCoreChild(dir.path());
    core::SetFlag(&FLAGS_userspace_coredumper_pattern, dir.path() + "/core.%p");
    core::SetFlag(&FLAGS_syslog_util_log_sockaddr, syslog.address());
    SetFailureRecordProgram();
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL}) signal(s, SIG_DFL);
    InstallSignalHandlers();
    fprintf(stderr, "child pid %d\n", static_cast<int>(getpid()));
    // Goes through the installed handler with a real signal, unlike the table test, so the record
    // here has the addresses of an actual failure.
    raise(SIGSEGV);
  });
  CAPTURE(r.output);
  EXPECT(r.signaled);
  const size_t at = r.output.find("child pid ");
  REQUIRE_NE(at, std::string::npos);
  const std::string pid = std::to_string(atoi(r.output.c_str() + at + 10));
  EXPECT(CoreFileExists(dir.path() + "/core." + pid));
  const std::optional<std::string> record = syslog.Take();
  REQUIRE(record.has_value());
  CAPTURE(*record);
  // The program counter and address differ from run to run and are matched by wildcards, while the
  // process and user IDs must be exact. The bracket is escaped so that it is taken literally and
  // does not open a character set.
  EXPECT(Matches("<139>crashy: caught SIGSEGV @ PC: *0x* (addr: *) \\[" + pid + "/" +
                     std::to_string(getuid()) + "], dumping core",
                 *record));
}

}  // namespace
