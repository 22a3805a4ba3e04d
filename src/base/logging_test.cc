#include "base/logging.h"

#include <fnmatch.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/init_vornel.h"
#include "base/internal/startup_hooks.h"
#include "base/internal/test_temp_dir.h"
#include "core/base/internal/raw_logging.h"
#include "core/log/log.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/test.h"

extern "C" void CoreInternalReportFatalUsageError(std::string_view message);

// The failure report's side of the crash reason: this test program prints what it receives.
namespace base {
void RecordFatalCrashReason(const FatalCrashReason* reason) {
  std::string text = "crash reason: ";
  text += reason->file;
  text += ":" + std::to_string(reason->line) + ": ";
  text.append(reason->message, reason->message_len);
  text += "depth>0: " + std::to_string(reason->depth > 0) + "\n";
  DebugWriteToStderr(text.c_str(), nullptr);
}
}  // namespace base

namespace {

using testing::Matches;

// A log line's prefix after the severity letter, up to the thread id.
constexpr char kStamp[] =
    "[0-9][0-9][0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9]*.[0-9][0-9][0-9][0-9][0-9][0-9] ";

using testing::ReadFile;

// Starts the process up as a program would, with its log files in `log_dir`.
void StartUp(const std::string& log_dir) {
  setenv("VORNEL_LOG_DIR", log_dir.c_str(), 1);
  static char arg0[] = "logging_test";
  static char uid[] = "--uid=";
  static char silent[] = "--silent_init";
  static char* args[] = {arg0, uid, silent, nullptr};
  int argc = 3;
  char** argv = args;
  InitVornel(nullptr, &argc, &argv, true);
}

TEST_CASE("The fatal message keeps at most 510 bytes and always ends in a line break") {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string long_text(600, 'a');
  const Case cases[] = {
      {long_text, std::string(510, 'a') + "\n"},
      {"", "\n"},
      {"\n", "\n"},
      {"abc", "abc\n"},
      {"abc\n", "abc\n"},
      {std::string(509, 'b') + "\n", std::string(509, 'b') + "\n"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text.size());
    char buf[512];
    memset(buf, 'z', sizeof(buf));
    base_logging::logging_internal::CopyFatalMessage(c.text, buf);
    EXPECT_EQ(std::string(buf), c.expected);
  }
}

TEST_CASE("A fatal record records the crash reason, the status file and the fatal message") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const testing::ChildResult r = testing::RunInChild([&] {
    setenv("VORNEL_STATUS_DIR", dir.c_str(), 1);
    StartUp(dir);
    LOG(FATAL) << "the end " << 42;
  });
  EXPECT(r.Aborted());
  EXPECT(Matches("*crash reason: *logging_test.cc:[0-9]*: the end 42\ndepth>0: 1\n*", r.output));
  EXPECT_EQ(ReadFile(dir + "/STATUS"), "the end 42\n");
}

TEST_CASE("A fatal usage error leaves its message in the status file") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const testing::ChildResult r = testing::RunInChild([&] {
    setenv("VORNEL_STATUS_DIR", dir.c_str(), 1);
    CoreInternalReportFatalUsageError(std::string(300, 'u'));
  });
  REQUIRE(r.exited);
  EXPECT_EQ(ReadFile(dir + "/STATUS"), "ERROR: " + std::string(248, 'u'));
  // The flag parser's fatal usage errors come the same way.
  const testing::ChildResult parse = testing::RunInChild([&] {
    setenv("VORNEL_STATUS_DIR", dir.c_str(), 1);
    static char arg0[] = "logging_test";
    static char bad[] = "--no_such_flag_here=1";
    static char* args[] = {arg0, bad, nullptr};
    int argc = 2;
    char** argv = args;
    InitVornel(nullptr, &argc, &argv, true);
  });
  const bool parse_failed = !parse.exited || parse.exit_status != 0;
  EXPECT(parse_failed);
  const std::string status = ReadFile(dir + "/STATUS");
  EXPECT_EQ(status.rfind("ERROR: ", 0), 0u);
  EXPECT_NE(status.find("no_such_flag_here"), std::string::npos);
  // An unwritable status directory is reported.
  const testing::ChildResult bad = testing::RunInChild([] {
    setenv("VORNEL_STATUS_DIR", "/nonexistent/status", 1);
    CoreInternalReportFatalUsageError("bad flag");
  });
  EXPECT_NE(bad.output.find("Couldn't write status file, msg: ERROR: bad flag: No such file or "
                            "directory [2]"),
            std::string::npos);
}

}  // namespace

// Calls the pure virtual function from the base's constructor, through a plain function so that
// the compiler cannot see it. Outside an anonymous namespace, so that the compiler cannot assume
// Concrete is the only implementation.
namespace pure_virtual_test {
struct Abstract {
  Abstract();
  virtual ~Abstract() = default;
  virtual void Pure() = 0;
};
__attribute__((noinline)) void CallPure(Abstract* a) { a->Pure(); }
Abstract::Abstract() { CallPure(this); }
struct Concrete : Abstract {
  void Pure() override {}
};

}  // namespace pure_virtual_test

namespace {

extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function);
extern "C" void __assert_perror_fail(int errnum, const char* file, unsigned int line,
                                     const char* function);

TEST_CASE("assert, assert_perror and pure virtual calls die through a fatal record") {
  struct Case {
    void (*body)();
    const char* message;
  };
  const Case cases[] = {
      {[] { __assert_fail("x == 1", "f.cc", 12, nullptr); },
       "] assert.h assertion failed at f.cc:12: x == 1"},
      {[] { __assert_fail("y", "g.cc", 3, "void G()"); },
       "] assert.h assertion failed at g.cc:3 in void G(): y"},
      {[] { __assert_perror_fail(2, "h.cc", 7, "H"); },
       "] assert.h assert_perror failed at h.cc:7 H: No such file or directory [2]"},
      {[] { __assert_perror_fail(2, "h.cc", 8, nullptr); },
       "] assert.h assert_perror failed at h.cc:8 : No such file or directory [2]"},
      {[] { pure_virtual_test::Concrete c; },
       "] C++ pure virtual method on class pure_virtual_test::Abstract invoked in "
       "constructor/destructor or after free; "},
  };
  for (const Case& c : cases) {
    CAPTURE(c.message);
    const testing::ChildResult r = testing::RunInChild(c.body);
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.message), std::string::npos);
  }
}

TEST_CASE("Raw-log lines get the log prefix; INFO is dropped below the threshold once started") {
  const base_internal_testing::TestTempDir logs;
  const testing::ChildResult r = testing::RunInChild([&] {
    RAW_LOG(INFO, "raw info before start-up");
    StartUp(logs.path());
    RAW_LOG(INFO, "raw info after start-up");
    RAW_LOG(WARNING, "raw warning after start-up");
    RAW_LOG(ERROR, "raw error after start-up");
  });
  REQUIRE(r.exited);
  EXPECT(Matches(std::string("*I") + kStamp + "* logging_test.cc:*] raw info before start-up\n*",
                 r.output));
  EXPECT_EQ(r.output.find("raw info after start-up"), std::string::npos);
  EXPECT_EQ(r.output.find("raw warning after start-up"), std::string::npos);
  EXPECT(Matches(std::string("*\nE") + kStamp + "* logging_test.cc:*] raw error after start-up\n*",
                 r.output));
}

TEST_CASE("Initialize before the flags are parsed is fatal") {
  const testing::ChildResult r = testing::RunInChild([] { base_logging::Initialize(); });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check logging_internal::LoggingFlagsParsed() failed: "
                          "base_logging::Initialize() must be called after flag parsing"),
            std::string::npos);
}

TEST_CASE("The core library's internal log lines become ordinary records at their location") {
  const base_internal_testing::TestTempDir logs;
  const testing::ChildResult r = testing::RunInChild([&] {
    StartUp(logs.path());
    CORE_INTERNAL_LOG(ERROR, "internal trouble");
  });
  REQUIRE(r.exited);
  EXPECT(
      Matches(std::string("*E") + kStamp + "* logging_test.cc:*] internal trouble\n*", r.output));
}

TEST_CASE("A fatal raw log line with no memory left to map ends the process once (child)") {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime maps memory of its own for the stacks of the child's allocations: when
  // its current block is full it ends the child itself while the stack is written after the line
  // ("failed to allocate ... of stack depot", no abort), as after some of the tests before this.
  MESSAGE("skipped: AddressSanitizer needs to map memory of its own at the child's allocations");
#else
  const testing::ChildResult r = testing::RunInChild([] {
    // Nothing more can be mapped: the stack the hook writes cannot get the symbolizer's memory,
    // whose refusal is itself a fatal raw log line.
    size_t mapped_pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r"); statm != nullptr) {
      if (fscanf(statm, "%zu", &mapped_pages) != 1) mapped_pages = 0;
      fclose(statm);
    }
    if (mapped_pages == 0) _exit(2);
    const rlimit limit = {mapped_pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)),
                          RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    RAW_LOG(FATAL, "the last line");
  });
  CAPTURE(r.output);
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("the last line"), std::string::npos);
  // The refusal is reported once, not again by each report of it until the stack overflows.
  size_t refusals = 0;
  for (size_t at = r.output.find("mmap error"); at != std::string::npos;
       at = r.output.find("mmap error", at + 1)) {
    ++refusals;
  }
  EXPECT_LE(refusals, 1u);
#endif
}

TEST_CASE("The message counter counts records and bytes per severity") {
  const base_internal_testing::TestTempDir logs;
  const testing::ChildResult r = testing::RunInChild([&] {
    StartUp(logs.path());
    const base_logging::MessageCounts before = base_logging::GetMessageCounts();
    LOG(WARNING) << "counted";
    LOG(WARNING) << "counted too";
    const base_logging::MessageCounts after = base_logging::GetMessageCounts();
    if (after.records[1] - before.records[1] != 2) _exit(3);
    if (after.records[0] != before.records[0] || after.records[2] != before.records[2]) _exit(4);
    // Each text is the prefix, the message and a line break; the prefix is at least 30 bytes.
    const int64_t bytes = after.bytes[1] - before.bytes[1];
    if (bytes < 2 * 30 + 7 + 11 + 2 || bytes > 2 * 80 + 7 + 11 + 2) _exit(5);
    _exit(0);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("std::terminate prints the stack and ends through the previous handler") {
  const base_internal_testing::TestTempDir logs;
  const testing::ChildResult r = testing::RunInChild([&] {
    StartUp(logs.path());
    std::terminate();
  });
  EXPECT(r.Aborted());
  EXPECT_EQ(r.output.rfind("Unhandled exception:\n", 0) == 0 ||
                r.output.find("\nUnhandled exception:\n") != std::string::npos,
            true);
}

[[gnu::noinline]] void ThrowUnhandled() { throw std::runtime_error("unhandled"); }

[[gnu::noinline]] void ThrowPastNoexcept() noexcept {
  // At the noexcept boundary the C++ runtime's unwinder calls std::terminate.
  ThrowUnhandled();
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void CallerOfTheThrow() {
  ThrowPastNoexcept();
  asm volatile("" ::: "memory");
}

TEST_CASE("An unhandled exception's stack reaches the throw past the C++ runtime's frames "
          "(child)") {
  const base_internal_testing::TestTempDir logs;
  const testing::ChildResult r = testing::RunInChild([&] {
    StartUp(logs.path());
    CallerOfTheThrow();
  });
  CAPTURE(r.output);
  EXPECT(r.Aborted());
  const size_t stack = r.output.find("Unhandled exception:\n");
  REQUIRE_NE(stack, std::string::npos);
  const size_t thrower = r.output.find("ThrowPastNoexcept()", stack);
  REQUIRE_NE(thrower, std::string::npos);
  EXPECT_NE(r.output.find("CallerOfTheThrow()", thrower), std::string::npos);
}

}  // namespace
