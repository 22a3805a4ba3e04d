// The failure handler under the JVM, through the launcher's signal interposition: the JVM's own
// faults stay the JVM's, a native fault is ours and ends the process by its signal.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

namespace {

#if defined(VORNEL_JVM_CRASH_PROBE)

// Runs the probe in `mode` with its logs in `dir`.
testing::ChildResult RunProbe(const std::string& mode, const std::string& dir) {
  return testing::RunInChild([&] {
    // The JVM handles SIGSEGV itself; AddressSanitizer must leave the signal alone.
    setenv("ASAN_OPTIONS", "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0", 1);
    setenv("VORNEL_STATUS_DIR", dir.c_str(), 1);
    const std::string log_dir = "--log_dir=" + dir;
    execl(VORNEL_JVM_CRASH_PROBE, VORNEL_JVM_CRASH_PROBE, VORNEL_FAILURE_CLASSES, mode.c_str(),
          log_dir.c_str(), "--uid=", "--syslog_on_start=false", static_cast<char*>(nullptr));
    _exit(127);
  });
}

bool JvmErrorFileIn(const std::string& dir) {
  return access((dir + "/hs_err.log").c_str(), F_OK) == 0;
}

TEST_CASE("The JVM's own faults leave a process with the failure handler running and silent "
          "(JVM)") {
  const testing::TempDir dir;
  const testing::ChildResult r = RunProbe("java-faults", dir.path());
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output.find("received by PID"), std::string::npos);
  EXPECT_EQ(r.output.find("FailureSignalHandler"), std::string::npos);
  EXPECT_FALSE(JvmErrorFileIn(dir.path()));
}

TEST_CASE("A native fault under the JVM gives our report and ends by SIGSEGV (JVM)") {
  const testing::TempDir dir;
  const testing::ChildResult r = RunProbe("native-fault", dir.path());
  CAPTURE(r.output);
  EXPECT(r.signaled);
  EXPECT_EQ(r.signal_number, SIGSEGV);
  EXPECT_NE(r.output.find("*** SIGSEGV (@0x0)"), std::string::npos);
  EXPECT_NE(r.output.find("PC: @ "), std::string::npos);
  EXPECT_NE(r.output.find("WriteThroughNull"), std::string::npos);
  EXPECT_FALSE(JvmErrorFileIn(dir.path()));
  EXPECT_EQ(testing::RunCommand("cat " + dir.path() + "/STATUS"), "Killed by signal 11!");
}

#endif  // VORNEL_JVM_CRASH_PROBE

}  // namespace
