#include "testing/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "testing/test.h"

namespace testing {
namespace {

TEST_CASE("RunInChild reports how the child ended and what it wrote") {
  auto clean = RunInChild([] { fputs("said", stderr); });
  EXPECT(clean.exited);
  EXPECT_EQ(clean.exit_status, 0);
  EXPECT_EQ(clean.output, "said");
  EXPECT_FALSE(clean.timed_out);

  auto exit3 = RunInChild([] { _exit(3); });
  EXPECT(exit3.exited);
  EXPECT_EQ(exit3.exit_status, 3);

  auto aborted = RunInChild([] { abort(); });
  EXPECT(aborted.Aborted());
  EXPECT_FALSE(aborted.exited);
}

TEST_CASE("RunInChild kills a child that outlives the time limit") {
  // Closing standard error first shows the limit holds without the pipe's end-of-file as well.
  for (bool close_stderr : {false, true}) {
    CAPTURE(close_stderr);
    auto r = RunInChild(
        [close_stderr] {
          if (close_stderr) close(2);
          for (;;) pause();
        },
        1);
    EXPECT(r.timed_out);
    EXPECT(r.signaled);
    EXPECT_EQ(r.signal_number, SIGKILL);
    EXPECT_FALSE(r.exited);
  }
}

TEST_CASE("RunInChild does not mistake a child reaped elsewhere for a clean exit") {
  // An ignored SIGCHLD makes the kernel reap children itself, so waitpid fails with ECHILD: the
  // helper must stop rather than report an exit status it never saw.
  auto r = RunInChild([] {
    signal(SIGCHLD, SIG_IGN);
    auto inner = RunInChild([] { _exit(5); });
    if (inner.exited && inner.exit_status == 0) _exit(0);
    _exit(7);
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("waitpid"), std::string::npos);
}

constexpr char kFreshCase[] = "A fresh process runs the named case alone, commas and all";

TEST_CASE(kFreshCase) {
  if (InFreshProcess()) {
    fprintf(stderr, "ran in a fresh process\n");
    // Ten assertions widen the columns of doctest's summary line.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(i * i, i * i);
    return;
  }
  const ChildResult r = RunTestCaseInFreshProcess(kFreshCase);
  CAPTURE(r.output);
  EXPECT(PassedInFreshProcess(r));
  EXPECT_NE(r.output.find("ran in a fresh process\n"), std::string::npos);
  EXPECT_NE(r.output.find("assertions: 10 | 10 passed"), std::string::npos);
  // A name that selects nothing has not passed.
  EXPECT_FALSE(PassedInFreshProcess(RunTestCaseInFreshProcess("no case has this name")));
}

TEST_CASE("PassedInFreshProcess reads doctest's summary however its columns are padded") {
  struct Case {
    const char* summary;
    bool passed;
  };
  // With ten or more cases in the binary doctest pads its counts to two columns.
  for (const Case& c : {Case{"test cases: 1 | 1 passed | 0 failed | 3 skipped", true},
                        Case{"test cases:  1 |  1 passed | 0 failed | 14 skipped", true},
                        Case{"test cases:   1 |   1 passed |   0 failed | 140 skipped", true},
                        Case{"test cases:  1 |  0 passed | 1 failed | 14 skipped", false},
                        Case{"test cases:  0 |  0 passed | 0 failed | 15 skipped", false},
                        Case{"test cases: 11 | 11 passed | 0 failed | 0 skipped", false}}) {
    CAPTURE(c.summary);
    ChildResult r;
    r.exited = true;
    r.exit_status = 0;
    r.output = std::string("[doctest] ") + c.summary + "\n";
    EXPECT_EQ(PassedInFreshProcess(r), c.passed);
  }
}

}  // namespace
}  // namespace testing
