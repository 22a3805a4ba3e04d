#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/internal/startup_hooks.h"
#include "core/log/log.h"
#include "core/strings/match.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/context.h"
#include "base/failure_signal_handler.h"
#include "thread/stack_dump.h"

namespace {

// Prints the crash reason when the fatal record aborts the child.
void PrintCrashReason(int) {
  const base::CrashReason* r = base::GetCrashReason();
  char line[512];
  const int n = r == nullptr ? snprintf(line, sizeof line, "no crash reason\n")
                             : snprintf(line, sizeof line, "crash reason %s:%d [%s]\n", r->file,
                                        r->line, r->message);
  (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

constexpr char kHookReasonCase[] =
    "A fatal record's reason reaches the crash reason through the runtime's hook (fresh process)";

TEST_CASE(kHookReasonCase) {
  // In a process of its own: the crash reason is kept once per process, and earlier tests of this
  // binary may have set it already.
  if (testing::InFreshProcess()) {
    signal(SIGABRT, PrintCrashReason);
    LOG(FATAL) << "through the hook";
  }
  constexpr int kFatalLine = __LINE__ - 2;
  const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kHookReasonCase);
  EXPECT(r.Aborted());
  CAPTURE(r.output);
  EXPECT_NE(r.output.find("/thread/crash_reason_hook_test.cc:" + std::to_string(kFatalLine) +
                          " [through the hook"),
            std::string::npos);
}

// The runtime's weak default drops the reason; the threads library's definition must be the one
// linked, so the first reason handed to the hook becomes the thread library's crash reason.
constexpr char kFirstReasonCase[] =
    "The fatal hook's reason becomes the crash reason; later ones change nothing (fresh process)";

TEST_CASE(kFirstReasonCase) {
  // In a process of its own: the crash reason is kept once per process, and earlier tests of this
  // binary may have set it already.
  if (testing::InFreshProcess()) {
    static const char kText[] = "Check failed: x == y TRAILING";  // only the first 20 bytes given
    static base::FatalCrashReason first;
    first.file = "a/b.cc";
    first.line = 42;
    first.message = kText;
    first.message_len = 20;
    first.depth = 3;
    for (int i = 0; i < 3; ++i) first.stack[i] = reinterpret_cast<void*>(0x1000 + i);
    base::RecordFatalCrashReason(&first);
    static base::FatalCrashReason second;
    second.file = "c.cc";
    second.line = 7;
    second.message = "later";
    second.message_len = 5;
    base::RecordFatalCrashReason(&second);

    const base::CrashReason* got = base::GetCrashReason();
    if (got == nullptr) {
      fprintf(stderr, "no crash reason\n");
      return;
    }
    fprintf(stderr, "%s:%d [%s] depth=%d %p %p\n", got->file, got->line, got->message, got->depth,
            got->stack[0], got->stack[2]);
    return;
  }
  const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kFirstReasonCase);
  CAPTURE(r.output);
  EXPECT(testing::PassedInFreshProcess(r));
  EXPECT_NE(r.output.find("a/b.cc:42 [Check failed: x == y] depth=3 0x1000 0x1002\n"),
            std::string::npos);
}

// The runtime's fatal hooks mark the process as dying; with the threads library linked, that is
// the mark its exit watchers and thread-local variables read.
TEST_CASE("A fatal record sets the threads library's dying mark (child process)") {
  testing::ChildResult r = testing::RunInChild([] {
    if (base::ProcessIsDying()) _exit(3);
    signal(SIGABRT, [](int) {
      const char* text = base::ProcessIsDying() ? "dying\n" : "not dying\n";
      (void)!write(STDERR_FILENO, text, strlen(text));
      _exit(0);
    });
    LOG(FATAL) << "the end";
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT(core::EndsWith(r.output, "\ndying\n"));
}

}  // namespace
