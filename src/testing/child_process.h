// Runs a piece of a test in a forked child so that the test can observe an abort, an exit or what
// was written to standard error without ending the test binary.
//
// The child runs `body` and then exits with status 0; its standard error is captured through a
// pipe (its standard output is not). A child still running at the time limit is killed with
// SIGKILL and reported as timed out. Failures of the helper's own system calls end the test binary
// with a message: a result always describes how the child really ended. Not for use from
// multi-threaded tests that hold locks across the call.
#ifndef TESTING_CHILD_PROCESS_H_
#define TESTING_CHILD_PROCESS_H_

#include <functional>
#include <string>

namespace testing {

inline constexpr int kDefaultChildTimeLimitSeconds = 120;

struct ChildResult {
  bool exited = false;     // ended through exit or _exit
  int exit_status = -1;    // valid when exited
  bool signaled = false;   // ended by a signal
  int signal_number = 0;   // valid when signaled
  bool timed_out = false;  // killed by the helper at the time limit (then signaled too)
  std::string output;      // everything the child wrote to standard error

  bool Aborted() const;    // ended by SIGABRT
};

ChildResult RunInChild(const std::function<void()>& body,
                       int time_limit_seconds = kDefaultChildTimeLimitSeconds);

// For a test case that needs a process of its own (one whose process-wide state earlier cases
// of the binary would have changed: started helper threads, singletons made once). Outside such a
// process, RunTestCaseInFreshProcess runs this binary again in a child with only the test case
// `name` selected; PassedInFreshProcess tells whether that case ran there and passed (doctest's
// report is in the result's `output`). Use:
//
//   TEST_CASE("Name (fresh process)") {
//     if (!testing::InFreshProcess()) {
//       const testing::ChildResult r = testing::RunTestCaseInFreshProcess("Name (fresh process)");
//       CAPTURE(r.output);
//       EXPECT(testing::PassedInFreshProcess(r));
//       return;
//     }
//     ... the test, alone in its process ...
//   }
bool InFreshProcess();
ChildResult RunTestCaseInFreshProcess(const char* name,
                                      int time_limit_seconds = kDefaultChildTimeLimitSeconds);
bool PassedInFreshProcess(const ChildResult& result);

// The short form of the above: true in the fresh process, where the case `name` then runs its
// body; elsewhere runs the case there, records whether it passed and returns false.
//
//   TEST_CASE("Name (fresh process)") {
//     if (!testing::RunsInFreshProcess("Name (fresh process)")) return;
//     ... the test, alone in its process ...
//   }
bool RunsInFreshProcess(const char* name);

// A test case named `name` " (fresh process)" whose body, the function `body` that follows, runs
// alone in a process of its own:
//
//   FRESH_PROCESS_TEST_CASE(SpansComeBack, "Spans come back") { ... }
#define FRESH_PROCESS_TEST_CASE(body, name)                                  \
  static void body();                                                        \
  TEST_CASE(name " (fresh process)") {                                       \
    if (::testing::RunsInFreshProcess(name " (fresh process)")) body();      \
  }                                                                          \
  static void body()

// Runs a shell command and returns its standard output; a command that fails fails the test case.
std::string RunCommand(const std::string& command);

// The interpreter of the tests' python3 reference scripts: the system's /usr/bin/python3 when there
// is one (a python3 that the PATH reaches through a version manager's shim can take seconds to
// start), else python3 from the PATH.
const char* Python3();

}  // namespace testing

#endif  // TESTING_CHILD_PROCESS_H_
