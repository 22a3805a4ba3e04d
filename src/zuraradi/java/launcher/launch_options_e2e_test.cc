// The packed executable run as a child process: the launch plugins' hooks on every way out, the
// obsolete options removed before the JVM sees them, and the envelope and logging properties the
// JVM is given.
#include <stdio.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/java/launcher/e2e_test_util.h"

namespace {

#if !defined(__SANITIZE_THREAD__)

const std::string kJava = std::string(VORNEL_JDK_HOME) + "/bin/java";

using zuraradi_java_launcher::e2e::Contains;
using zuraradi_java_launcher::e2e::kApps;
using zuraradi_java_launcher::e2e::kStay;
using zuraradi_java_launcher::e2e::Run;
using zuraradi_java_launcher::e2e::RunCommand;

// The lines the recording plugins wrote, without their prefix.
std::string PluginEvents(const std::string& output) {
  const std::string prefix = "recording plugin: ";
  std::istringstream in(output);
  std::string events;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) events += line.substr(prefix.size()) + "\n";
  }
  return events;
}

TEST_CASE("end to end: the plugins' termination hook runs once on every way out") {
  const std::string expected =
      "created a\ncreated b\npre-launch a\npre-launch b\npost-launch a\npost-launch b\n"
      "terminate b\nterminate a\ndeleted b\ndeleted a\n";
  struct Case {
    std::string command;
    int status;
  };
  const Case cases[] = {
      {kApps + "/hello_recording" + kStay + "run", 0},
      {kApps + "/thrower_recording" + kStay + "run", 1},
      // System.exit: the process ends from Java, through the exit handler.
      {kApps + "/thrower_recording" + kStay +
           "--jar_main_class=com.vornel.launchertest.Exiter run 3", 3},
      {kApps + "/hello_recording" + kStay + "--dry-run run", 0},
      {kApps + "/hello_recording" + kStay + "-version run", 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.command);
    const Run run = RunCommand(c.command);
    CAPTURE(run.output);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(PluginEvents(run.output), expected);
  }
  // The executable built without plugins has none.
  const Run plain = RunCommand(kApps + "/hello" + kStay + "run");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(PluginEvents(plain.output), "");
}

TEST_CASE("end to end: an obsolete option is removed, a near miss reaches the JVM") {
  // The JDK's own launcher refuses the option: the launcher's removal is what lets the run pass.
  const Run stock = RunCommand(kJava + " -XX:+PrintGCDateStamps -version");
  CAPTURE(stock.output);
  REQUIRE_NE(stock.status, 0);
  REQUIRE(Contains(stock.output, "PrintGCDateStamps"));

  const Run removed = RunCommand(kApps + "/hello" + kStay + "-XX:+PrintGCDateStamps run Ada");
  CAPTURE(removed.output);
  EXPECT_EQ(removed.status, 0);
  EXPECT(Contains(removed.output, "Hello, Ada!\n"));

  const Run kept = RunCommand(kApps + "/hello" + kStay + "-XX:+PrintGCDetailsX run Ada");
  CAPTURE(kept.output);
  EXPECT_NE(kept.status, 0);
  EXPECT(Contains(kept.output, "PrintGCDetailsX"));
  EXPECT(Contains(kept.output, "JVM failed to start."));
  EXPECT_FALSE(Contains(kept.output, "Hello"));
}

TEST_CASE("end to end: -XshowSettings shows the category it names") {
  // The JDK reads the category after the option's colon: handed the category alone, it showed
  // every category whatever was asked.
  struct Case {
    const char* option;
    bool vm;
    bool properties;
  };
  for (const Case& c : {Case{"-XshowSettings:vm", true, false},
                        Case{"-XshowSettings:properties", false, true},
                        Case{"-XshowSettings:all", true, true}, Case{"-XshowSettings", true, true}}) {
    CAPTURE(c.option);
    const Run run = RunCommand(kApps + "/hello" + kStay + c.option + " -version run");
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Contains(run.output, "VM settings:"), c.vm);
    EXPECT_EQ(Contains(run.output, "Property settings:"), c.properties);
  }
}

TEST_CASE("end to end: the stack sizes the JVM refuses are its to refuse, as under java") {
  // The launcher sizes the main thread's stack from the option before the JVM reads it: a size it
  // could not read ended in a failed check (status 134) where java names the option (status 1).
  for (const char* option : {"-Xss1x", "-Xss1.5m", "-XX:ThreadStackSize=abc"}) {
    CAPTURE(option);
    const Run stock = RunCommand(kJava + " " + option + " -version");
    CAPTURE(stock.output);
    REQUIRE_EQ(stock.status, 1);
    const std::string refusal = stock.output.substr(0, stock.output.find('\n'));
    const Run run = RunCommand(kApps + "/hello" + kStay + option + " run Ada");
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 1);
    EXPECT(Contains(run.output, refusal));
    EXPECT_FALSE(Contains(run.output, "Check failed"));
    EXPECT_FALSE(Contains(run.output, "Hello"));
  }
  // A size the JVM reads, kilobytes with a suffix, the settings display shows as the JVM's size
  // (it ended in a failed check), and the program runs.
  const Run shown =
      RunCommand(kApps + "/hello" + kStay + "-XshowSettings:vm -XX:ThreadStackSize=2k run Ada");
  CAPTURE(shown.output);
  EXPECT_EQ(shown.status, 0);
  EXPECT(Contains(shown.output, "Stack Size: 2.00M"));
  EXPECT(Contains(shown.output, "Hello, Ada!\n"));
}

TEST_CASE("end to end: the envelope's socket path and remote logging reach the JVM") {
  const std::string show = kApps + "/hello" + kStay + "-XshowSettings:properties -version run";
  const std::vector<std::string> properties = {
      "com.vornel.tech.envelope.uds_path = /run/env.sock\n",
      "java.util.logging.config.class = com.vornel.common.logging.RemoteDebugLogConfig\n",
      "com.vornel.common.logging.RemoteDebugLogging.mode = 2\n",
  };
  const Run inside = RunCommand(
      "ENVELOPE_BOOTSTRAP_SOCKET_PATH=/run/env.sock VORNEL_DISKLESS_MODE=true " + show);
  CAPTURE(inside.output);
  EXPECT_EQ(inside.status, 0);
  for (const std::string& property : properties) {
    CAPTURE(property);
    EXPECT(Contains(inside.output, property));
  }
  const Run outside =
      RunCommand("unset ENVELOPE_BOOTSTRAP_SOCKET_PATH VORNEL_DISKLESS_MODE; " + show);
  CAPTURE(outside.output);
  EXPECT_EQ(outside.status, 0);
  EXPECT_FALSE(Contains(outside.output, "com.vornel.tech.envelope"));
  EXPECT_FALSE(Contains(outside.output, "RemoteDebugLog"));
}

#endif  // !defined(__SANITIZE_THREAD__)

}  // namespace
