/*
 * Checks that the log flags reach the log settings and the written records. Flag changes and log
 * calls are made in child processes, so the parent's settings stay untouched, and the parent
 * judges by output and exit status. Defaults taken from the environment are fixed during static
 * initialisation, so those tests restart this same program under a changed environment and run one
 * helper case in it.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/flags/flag.h"
#include "core/log/globals.h"
#include "core/log/initialize.h"
#include "core/log/internal/globals.h"
#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "testing/child_process.h"
#include "testing/test.h"

CORE_DECLARE_FLAG(bool, logtostderr);
CORE_DECLARE_FLAG(bool, alsologtostderr);
CORE_DECLARE_FLAG(int, stderrthreshold);
CORE_DECLARE_FLAG(int, minloglevel);
CORE_DECLARE_FLAG(int, logbuflevel);
CORE_DECLARE_FLAG(bool, log_prefix);
CORE_DECLARE_FLAG(std::string, log_backtrace_at);
CORE_DECLARE_FLAG(int, v);
CORE_DECLARE_FLAG(std::string, vmodule);

namespace core {
namespace {

int Threshold() { return static_cast<int>(StderrThreshold()); }

// Runs `body` in a child; the child reports each failed expectation on standard error.
std::string ChildFailures(void (*body)()) {
  // Whatever the child writes is returned, log records included, so a body should write nothing
  // but failures.
  testing::ChildResult r = testing::RunInChild(body);
  EXPECT(r.exited);
  return r.output;
}

#define CHILD_EXPECT(cond) \
  if (!(cond)) fprintf(stderr, "line %d: %s\n", __LINE__, #cond)

TEST_CASE("Log flags carry their values into the settings (child processes)") {
  EXPECT_EQ(ChildFailures([] {
              // 2 is error, the default when none of the three VORNEL_ variables is set in the
              // environment.
              CHILD_EXPECT(Threshold() == 2);
              SetFlag(&FLAGS_logtostderr, true);
              CHILD_EXPECT(Threshold() == 0);
              SetFlag(&FLAGS_alsologtostderr, false);  // logtostderr still on: unchanged
              CHILD_EXPECT(Threshold() == 0);
              SetFlag(&FLAGS_logtostderr, false);
              CHILD_EXPECT(Threshold() == 2);
              SetFlag(&FLAGS_alsologtostderr, true);
              CHILD_EXPECT(Threshold() == 0);
              SetFlag(&FLAGS_alsologtostderr, false);
              CHILD_EXPECT(Threshold() == 2);
            }),
            "");
  EXPECT_EQ(ChildFailures([] {
              // Leaving stderr-only logging keeps a threshold raised to fatal, lowers others.
              SetFlag(&FLAGS_stderrthreshold, 3);
              SetFlag(&FLAGS_logtostderr, false);
              CHILD_EXPECT(Threshold() == 3);
              SetFlag(&FLAGS_stderrthreshold, 1);
              // logtostderr was already off; setting it again still runs the callback, which moves
              // the threshold from 1 to 2.
              SetFlag(&FLAGS_logtostderr, false);
              CHILD_EXPECT(Threshold() == 2);
              SetFlag(&FLAGS_alsologtostderr, true);
              SetFlag(&FLAGS_logtostderr, false);  // alsologtostderr keeps stderr on
              CHILD_EXPECT(Threshold() == 0);
            }),
            "");
  EXPECT_EQ(ChildFailures([] {
              SetFlag(&FLAGS_minloglevel, 2);
              CHILD_EXPECT(MinLogLevel() == LogSeverity::kError);
              SetFlag(&FLAGS_logbuflevel, -1);
              CHILD_EXPECT(static_cast<int>(LogBufferingLevel()) == -1);
              SetFlag(&FLAGS_log_prefix, false);
              CHILD_EXPECT(!ShouldPrependLogPrefix());
              // Changing the threshold in code tells the flags, which write the settings back.
              log_internal::RawSetMinLogLevel(LogSeverity::kWarning);
              {
                // The minloglevel flag was last set to 2; creating the scope calls the listener,
                // which copies the current setting, 1, into it.
                ScopedStderrThreshold scoped(LogSeverity::kInfo);
                CHILD_EXPECT(Threshold() == 0);
                CHILD_EXPECT(GetFlag(FLAGS_minloglevel) == 1);
              }
              CHILD_EXPECT(Threshold() == 2);
            }),
            "");
}

TEST_CASE("The minimum level silences records everywhere (child process)") {
  auto r = testing::RunInChild([] {
    SetFlag(&FLAGS_minloglevel, 2);
    // Logging is not initialised here, so the standard-error threshold does not apply and the
    // minimum level alone keeps this record out.
    LOG(WARNING) << "dropped";
    LOG(ERROR) << "kept";
  });
  EXPECT_EQ(r.output.find("dropped"), std::string::npos);
  EXPECT_NE(r.output.find("] kept\n"), std::string::npos);
}

TEST_CASE("log_backtrace_at adds the stack to records of one line (child process)") {
  auto r = testing::RunInChild([] {
    InitializeLog();
    // After initialisation the threshold applies, and at its default of error it would keep the
    // INFO records out of the output.
    SetFlag(&FLAGS_logtostderr, true);
    // Names the LOG line two below, so no line may be inserted between them.
    const int line = __LINE__ + 2;
    for (int i = 0; i < 3; ++i) {
      LOG(INFO) << "marked " << i;
      // The location is set after record 0 and cleared after record 1, because a value without a
      // colon names no line; record 1 alone gets the stack.
      if (i == 0) SetFlag(&FLAGS_log_backtrace_at, StrCat("flags_test.cc:", line));
      if (i == 1) SetFlag(&FLAGS_log_backtrace_at, std::string("flags_test.cc"));
    }
    SetFlag(&FLAGS_log_backtrace_at, StrCat("other_test.cc:", line));
    LOG(INFO) << "marked 3";
  });
  EXPECT(r.exited);
  const std::string& out = r.output;
  // Only the record made while the location named this line carries the stack, ahead of its text.
  EXPECT_NE(out.find("] marked 0\n"), std::string::npos);
  const size_t trace = out.find("]  (stacktrace:\n");
  REQUIRE_NE(trace, std::string::npos);
  const size_t marked1 = out.find(") marked 1\n", trace);
  EXPECT_NE(marked1, std::string::npos);
  EXPECT_NE(out.substr(trace, marked1 - trace).find("@ "), std::string::npos);
  EXPECT_NE(out.find("] marked 2\n"), std::string::npos);
  EXPECT_NE(out.find("] marked 3\n"), std::string::npos);
  // The match at trace begins with "]" and its "(" is 3 characters further on, so a search from
  // trace + 4 skips it and could find only a second stack.
  EXPECT_EQ(out.find("(stacktrace", trace + 4), std::string::npos);
}

TEST_CASE("v and vmodule decide which VLOG statements of a file write") {
  auto r = testing::RunInChild([] {
    VLOG(1) << "v1 off";
    SetFlag(&FLAGS_v, 2);
    VLOG(2) << "v2 on";
    VLOG(3) << "v3 off";
    // flags_te?t matches flags_test, so level 4 replaces the 2 from v for this file: VLOG(4)
    // writes and VLOG(5) does not.
    SetFlag(&FLAGS_vmodule, std::string("other=5,flags_te?t=4"));
    VLOG(4) << "v4 on by vmodule";
    VLOG(5) << "v5 off";
    // With this level the file falls back to v, which is still 2.
    SetFlag(&FLAGS_vmodule, std::string("flags*=-32768"));
    VLOG(2) << "v2 on by v";
    VLOG(3) << "v3 off again";
    if (VLOG_IS_ON(2) && !VLOG_IS_ON(3)) fprintf(stderr, "VLOG_IS_ON agrees\n");
  });
  EXPECT(r.exited);
  for (const char* on : {"v2 on\n", "v4 on by vmodule\n", "v2 on by v\n", "VLOG_IS_ON agrees"}) {
    CAPTURE(on);
    EXPECT_NE(r.output.find(on), std::string::npos);
  }
  // The messages that must stay unwritten all contain "off", so one search covers them.
  EXPECT_EQ(r.output.find("off"), std::string::npos);
}

// Helper for the environment test below: does its work only when started by it.
TEST_CASE("log flag defaults (exec'd helper)") {
  // In an ordinary run of the test program the variable is absent and the case passes without
  // checking anything.
  if (getenv("LOG_FLAGS_TEST_HELPER") == nullptr) return;
  const bool expected_logtostderr = getenv("VORNEL_LOGTOSTDERR") != nullptr;
  EXPECT_EQ(GetFlag(FLAGS_logtostderr), expected_logtostderr);
  EXPECT_EQ(GetFlag(FLAGS_stderrthreshold), atoi(getenv("LOG_FLAGS_TEST_THRESHOLD")));
  EXPECT_EQ(Threshold(), atoi(getenv("LOG_FLAGS_TEST_THRESHOLD")));
}

// Runs the helper case in a fresh image of this program. A child alone would not do, as it
// inherits flag defaults already computed, whereas execv repeats static initialisation under the
// new environment.
testing::ChildResult RunHelperWithEnvironment(const char* variable, const char* value,
                                              const char* threshold) {
  return testing::RunInChild([&] {
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) _exit(90);
    // readlink returns the length and adds no terminator; cutting the string to n removes the
    // unused bytes.
    self.resize(static_cast<size_t>(n));
    setenv("LOG_FLAGS_TEST_HELPER", "1", 1);
    setenv("LOG_FLAGS_TEST_THRESHOLD", threshold, 1);
    unsetenv("VORNEL_LOGTOSTDERR");
    unsetenv("VORNEL_ALSOLOGTOSTDERR");
    unsetenv("VORNEL_STDERRTHRESHOLD");
    // Must follow the unsetenv calls, which clear inherited values and would remove this one too.
    setenv(variable, value, 1);
    const char* argv[] = {self.c_str(), "--test-case=log flag defaults (exec'd helper)",
                          "--no-version", "--minimal", nullptr};
    execv(self.c_str(), const_cast<char* const*>(argv));
    // Reached when execv fails; the non-zero status, like 90 above, makes the caller's exit status
    // check fail.
    _exit(91);
  });
}

TEST_CASE("Log flag defaults follow the environment (exec'd child processes)") {
  struct Case {
    const char* variable;
    const char* value;
    const char* threshold;
  };
  const Case cases[] = {
      {"VORNEL_LOGTOSTDERR", "true", "0"},
      {"VORNEL_ALSOLOGTOSTDERR", "yes", "0"},
      {"VORNEL_STDERRTHRESHOLD", "warning", "1"},
      {"VORNEL_STDERRTHRESHOLD", "3", "3"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.variable);
    CAPTURE(c.value);
    auto r = RunHelperWithEnvironment(c.variable, c.value, c.threshold);
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 0);
  }
  struct BadCase {
    const char* variable;
    const char* message;
  };
  const BadCase bad[] = {
      {"VORNEL_STDERRTHRESHOLD",
       "flags.cc : 98] RAW: Check core::ParseFlag(env, &value, &err) failed: Invalid "
       "VORNEL_STDERRTHRESHOLD value: "},
      {"VORNEL_LOGTOSTDERR", "flags.cc : 73] RAW: Check core::ParseFlag(val, &dflt, &err) failed: "},
  };
  for (const BadCase& c : bad) {
    CAPTURE(c.variable);
    // The abort comes while the flag defaults are computed, before the helper case runs, so the
    // threshold passed here plays no part.
    auto r = RunHelperWithEnvironment(c.variable, "bogus", "0");
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.message), std::string::npos);
  }
}

}  // namespace
}  // namespace core
