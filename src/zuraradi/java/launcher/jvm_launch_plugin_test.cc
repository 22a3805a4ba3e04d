/*
 * Checks the order of plugin creation, hooks and deletion by comparing a whole transcript.
 * Recording plugins and the runner's log both write to the child's standard error, so their lines
 * interleave in the order in which things happened. RunnerTranscript reduces that output to plain
 * lines, which the tests compare with a full expected list.
 */
#include "zuraradi/java/launcher/jvm_launch_plugin.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "core/flags/flag.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "util/registration/registerer.h"
#include "zuraradi/java/launcher/log_lines.h"

CORE_DECLARE_FLAG(int, v);

namespace zuraradi_java_launcher {
namespace {

// Writes every creation, hook call and destruction to standard error, between the runner's log
// records.
class RecordingPlugin : public JvmLaunchPlugin {
 public:
  explicit RecordingPlugin(std::string name) : name_(std::move(name)) { Record("new"); }
  ~RecordingPlugin() override { Record("delete"); }
  void InitializePreJvmLaunch() override { Record("pre"); }
  void InitializePostJvmLaunch() override { Record("post"); }
  void TerminatePostJvmShutdown() override { Record("end"); }

 private:
  void Record(const char* event) {
    // Each event is a single unbuffered write, so it lands between the log records around it. The
    // "!" before the cast to void keeps compilers from warning about the unused result.
    const std::string line = std::string(event) + " " + name_ + "\n";
    (void)!write(2, line.data(), line.size());
  }
  std::string name_;
};

// Runs a runner's whole life at verbosity 2 in a child, after registering plugins under `names`
// in that order; the child's log records and plugin events, line by line.
std::string RunnerTranscript(std::vector<const char*> names) {
  // The registry is process-wide; registering in a child keeps one test's plugins out of the next,
  // and the test without plugins needs an empty registry.
  testing::ChildResult result = testing::RunInChild([&names] {
    auto* registry = util_registration::internal::GetRegistry<ResultCallback<JvmLaunchPlugin*>>();
    for (const char* name : names) {
      // The name is captured by value because the factory runs after this loop variable is gone.
      registry->Add(name, new JvmLaunchPluginFactory([name] { return new RecordingPlugin(name); }));
    }
    core::SetFlag(&FLAGS_v, 2);
    {
      // The inner block destroys the runner before the check below, which puts the "delete" lines
      // into the transcript.
      internal::JvmLaunchPluginRunner runner;
      runner.InitializePreJvmLaunch();
      runner.InitializePostJvmLaunch();
      runner.TerminatePostJvmShutdown();
    }
    for (const char* name : names) {
      // Writes only on failure, so an entry the runner did not mark adds a line that breaks the
      // comparison. The text is 10 bytes with its newline.
      if (!registry->Lookup(name)->taken.load()) (void)!write(2, "not taken\n", 10);
    }
  });
  CAPTURE(result.output);
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  return LogLines(result.output);
}

TEST_CASE("launch plugins: with none registered nothing is created and nothing is logged") {
  EXPECT_EQ(RunnerTranscript({}), "");
}

TEST_CASE("launch plugins are created and started in name order and ended in reverse order") {
  // Registered b first: the runner goes by name, not by registration.
  const std::vector<std::string> expected = {
      "I Creating: a",
      "new a",
      "I Created: a",
      "I Creating: b",
      "new b",
      "I Created: b",
      "I Calling InitializePreJvmLaunch: a",
      "pre a",
      "I Called InitializePreJvmLaunch: a",
      "I Calling InitializePreJvmLaunch: b",
      "pre b",
      "I Called InitializePreJvmLaunch: b",
      "I Calling InitializePostJvmLaunch: a",
      "post a",
      "I Called InitializePostJvmLaunch: a",
      "I Calling InitializePostJvmLaunch: b",
      "post b",
      "I Called InitializePostJvmLaunch: b",
      "I Calling TerminatePostJvmShutdown: b",
      "end b",
      "I Called TerminatePostJvmShutdown: b",
      "I Calling TerminatePostJvmShutdown: a",
      "end a",
      "I Called TerminatePostJvmShutdown: a",
      "delete b",
      "delete a",
  };
  EXPECT_EQ(RunnerTranscript({"b", "a"}), JoinLines(expected));
}

}  // namespace
}  // namespace zuraradi_java_launcher
