// The JVM's logging properties from the environment, the command line and the envelope; each case
// runs in a child with its own environment and command line, at verbosity 2.
#include "zuraradi/java/launcher/logging_arguments.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "base/logging.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "zuraradi/java/launcher/log_lines.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

// The expected lines have the form the comparison sees: "option " is what the child prints before
// each JVM option, and a record is cut down to its severity letter and message.
constexpr char kConfigClass[] =
    "option -Djava.util.logging.config.class=com.vornel.common.logging.RemoteDebugLogConfig";
constexpr char kMode1[] = "option -Dcom.vornel.common.logging.RemoteDebugLogging.mode=1";
constexpr char kMode2[] = "option -Dcom.vornel.common.logging.RemoteDebugLogging.mode=2";
constexpr char kNotDiskless[] = "I Environment var VORNEL_DISKLESS_MODE is set to not Diskless";
constexpr char kDiskless[] = "I Environment var VORNEL_DISKLESS_MODE is set to Diskless";
constexpr char kNoRemote[] =
    "I Environment var VORNEL_REMOTE_DEBUG_LOG_JAVA is set to not enable remote logging.";
constexpr char kRemote[] =
    "I Environment var VORNEL_REMOTE_DEBUG_LOG_JAVA is set to enable remote logging.";
constexpr char kDiskAllowed[] =
    "I Environment var VORNEL_DISABLE_LOG_TO_DISK_JAVA is set to allow disk logging.";
constexpr char kDiskDisabled[] =
    "I Environment var VORNEL_DISABLE_LOG_TO_DISK_JAVA is set to disable disk logging.";
constexpr char kNotAttachedWarning[] = "W Disabling remote logging because envelope not attached.";
constexpr char kDiskWarning[] =
    "W Disk logging cannot be disabled unless remote logging is enabled";

// Cleared in each child before its case sets anything, so that a value inherited from whoever runs
// the test cannot change the outcome. ENVELOPE_OPT_OUT is set by no case and is listed for that
// reason alone.
constexpr const char* kVariables[] = {"VORNEL_DISKLESS_MODE", "VORNEL_REMOTE_DEBUG_LOG_JAVA",
                                      "VORNEL_DISABLE_LOG_TO_DISK_JAVA",
                                      "ENVELOPE_BOOTSTRAP_SOCKET_PATH", "ENVELOPE_OPT_OUT"};

// Each case compares the child's whole stderr with a transcript, so a missing, extra or reordered
// line fails it, not just a wrong option.
TEST_CASE("logging arguments: explicit flags over the environment, the envelope, the warnings") {
  struct Case {
    std::vector<const char*> environment;  // NAME=VALUE
    std::vector<const char*> flags;
    std::vector<std::string> transcript;  // log records and appended options, in order
  };
  // Cases that expect JVM options include this assignment; without it a wish for remote logging
  // ends in the warning that the envelope is not attached.
  const char* const kAttached = "ENVELOPE_BOOTSTRAP_SOCKET_PATH=/run/env.sock";
  // Four cases share VORNEL_DISKLESS_MODE=true and differ in one thing each. Attached and without
  // flags it gives mode 2; --disable_log_to_disk=false turns that into mode 1;
  // --envelope_transport_debug_log_enable=false leaves the disk wish standing alone, hence the
  // disk warning; and without the socket both warnings appear.
  const Case cases[] = {
      {{}, {}, {kNotDiskless, kNoRemote, kDiskAllowed}},
      {{"VORNEL_DISKLESS_MODE=true", kAttached},
       {},
       {kDiskless, kNoRemote, kDiskAllowed,
        "I Adding JVM args for using RemoteDebugLogConfig in mode 2", kConfigClass, kMode2}},
      {{"VORNEL_DISKLESS_MODE=true", kAttached},
       {"--disable_log_to_disk=false"},
       {kDiskless, kNoRemote, kDiskAllowed, "I Relying on command line flags to allow disk logging",
        "I Adding JVM args for using RemoteDebugLogConfig in mode 1", kConfigClass, kMode1}},
      {{"VORNEL_REMOTE_DEBUG_LOG_JAVA=true"},
       {},
       {kNotDiskless, kRemote, kDiskAllowed, kNotAttachedWarning}},
      {{"VORNEL_DISABLE_LOG_TO_DISK_JAVA=true"},
       {},
       {kNotDiskless, kNoRemote, kDiskDisabled, kDiskWarning}},
      {{"VORNEL_DISKLESS_MODE=true", kAttached},
       {"--envelope_transport_debug_log_enable=false"},
       {kDiskless, kNoRemote, kDiskAllowed,
        "I Relying on command line flags to disable remote logging", kDiskWarning}},
      // Remote logging asked for on the command line alone, disk logging kept by the environment.
      {{kAttached},
       {"--envelope_transport_debug_log_enable", "--disable_log_to_disk"},
       {kNotDiskless, kNoRemote, kDiskAllowed,
        "I Relying on command line flags to enable remote logging",
        "I Relying on command line flags to disable disk logging",
        "I Adding JVM args for using RemoteDebugLogConfig in mode 2", kConfigClass, kMode2}},
      // Both wishes unmet: two warnings, in order.
      {{"VORNEL_DISKLESS_MODE=true"},
       {},
       {kDiskless, kNoRemote, kDiskAllowed, kNotAttachedWarning, kDiskWarning}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.environment.size() > 0 ? c.environment[0] : "(no variables)");
    CAPTURE(c.flags.size() > 0 ? c.flags[0] : "(no flags)");
    // Environment variables and parsed flags belong to the whole process, so a child per case
    // keeps one case's settings out of the next.
    testing::ChildResult result = testing::RunInChild([&c] {
      // Must come before the assignments, or it would erase the case's own values.
      for (const char* name : kVariables) unsetenv(name);
      // putenv stores the pointer itself instead of a copy, so the string has to outlive the call;
      // these are literals, which last as long as the process.
      for (const char* assignment : c.environment) putenv(const_cast<char*>(assignment));
      // Built like main's argv, with the program name first. Verbosity 2 is needed for the VLOG(2)
      // lines that the transcripts expect.
      std::vector<char*> argv = {const_cast<char*>("logging_arguments_test"),
                                 const_cast<char*>("--v=2")};
      for (const char* flag : c.flags) argv.push_back(const_cast<char*>(flag));
      argv.push_back(nullptr);
      // The closing null is not counted: with one flag the vector holds four entries and argc is
      // 3.
      int argc = static_cast<int>(argv.size()) - 1;
      char** args = argv.data();
      ParseCommandLineNonHelpFlags(&argc, &args, true);
      base_logging::logging_internal::SetLoggingFlagsParsed();
      JvmOptions options;
      // Put in first to show that new options go behind existing ones. If it is no longer at index
      // 0, the extra line printed below breaks the transcript comparison.
      options.AddOption("-Xmx1g", -1);
      MutateLoggingArguments(&options);
      if (std::string(options.GetOption(0)) != "-Xmx1g") fprintf(stderr, "first option lost\n");
      for (int32_t i = 1; i < options.size(); ++i) {
        // Goes to stderr like the log records, so one output holds both in order. The options are
        // printed after the call returns, which is why they follow the "Adding JVM args" record.
        fprintf(stderr, "option %s\n", options.GetOption(i));
      }
    });
    CAPTURE(result.output);
    // Checked apart from the transcript, so that a child that crashed or failed is told from one
    // that merely logged something else.
    EXPECT(result.exited);
    EXPECT_EQ(result.exit_status, 0);
    // LogLines strips the varying prefix from records and passes "option" lines through unchanged;
    // JoinLines ends each expected line with a newline to match.
    EXPECT_EQ(LogLines(result.output), JoinLines(c.transcript));
  }
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
