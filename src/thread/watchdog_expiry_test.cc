// The fatal expiry of a watchdog without a callback, in a forked child.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/synchronization/notification.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/context.h"
#include "thread/thread.h"
#include "thread/watchdog.h"

namespace {

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer does not support threads in a forked child

// Prints the crash reason when the fatal record aborts the child.
void PrintCrashReason(int) {
  const base::CrashReason* r = base::GetCrashReason();
  char line[256];
  const int n = r == nullptr ? snprintf(line, sizeof line, "no crash reason\n")
                             : snprintf(line, sizeof line, "crash reason %s:%d depth %d [%s]\n",
                                        r->file, r->line, r->depth,
                                        r->message == nullptr ? "" : r->message);
  (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

constexpr char kFatalExpiryCase[] =
    "A watchdog without a callback ends the process with the stuck thread's stacks (fresh "
    "process)";

TEST_CASE(kFatalExpiryCase) {
  // In a process of its own: no liveness watcher started by other tests checks the watchdog, and
  // no thread of theirs holds a lock across a fork.
  if (testing::InFreshProcess()) {
    signal(SIGABRT, PrintCrashReason);
    core::Notification made;
    WatchDog* dog = nullptr;
    std::thread stuck([&] {
      Thread_RegisterExternalThread("stuck");
      dog = new WatchDog("w", core::Seconds(1));
      made.Notify();
      for (;;) pause();
    });
    made.WaitForNotification();
    std::this_thread::sleep_for(std::chrono::milliseconds(5200));
    WatchDog::CheckAlive();  // compares with the time cached at construction: not late yet
    fprintf(stderr, "first check passed\n");
    WatchDog::CheckAlive();
    fprintf(stderr, "second check passed\n");
    _exit(0);
  }
  testing::ChildResult r = testing::RunTestCaseInFreshProcess(kFatalExpiryCase);
  CAPTURE(r.output);
  EXPECT(r.Aborted());
  const std::string& out = r.output;
  EXPECT_NE(out.find("first check passed\n"), std::string::npos);
  EXPECT_EQ(out.find("second check passed\n"), std::string::npos);
  EXPECT_NE(out.find("Watchdog: w (pthread id: "), std::string::npos);
  EXPECT_NE(out.find(") expired; Thread id "), std::string::npos);
  EXPECT_NE(out.find("timeout is 1s; cached_time_diff="), std::string::npos);
  EXPECT_NE(out.find("Stack dump of thread "), std::string::npos);
  EXPECT_NE(out.find("    @ "), std::string::npos);
  const bool kernel_stack = out.find("Kernel stack is:\n") != std::string::npos ||
                            out.find("Kernel stack unavailable.\n") != std::string::npos;
  EXPECT(kernel_stack);
  EXPECT_NE(out.find("crash reason thread/watchdog.cc:378 depth "), std::string::npos);
  EXPECT_NE(out.find("[Watchdog: w (pthread id: "), std::string::npos);
}
#endif

}  // namespace
