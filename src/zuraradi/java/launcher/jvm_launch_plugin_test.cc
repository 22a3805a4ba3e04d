#include "zuraradi/java/launcher/jvm_launch_plugin.h"

#include <unistd.h>

#include <string>

#include "testing/child_process.h"
#include "testing/test.h"
#include "util/registration/registerer.h"

namespace zuraradi_java_launcher {
namespace {

// Every hook call and destruction, in order, as "<event> <name>;".
std::string* events = new std::string;

class RecordingPlugin : public JvmLaunchPlugin {
 public:
  explicit RecordingPlugin(std::string name) : name_(std::move(name)) { Record("new"); }
  ~RecordingPlugin() override { Record("delete"); }
  void InitializePreJvmLaunch() override { Record("pre"); }
  void InitializePostJvmLaunch() override { Record("post"); }
  void TerminatePostJvmShutdown() override { Record("end"); }

 private:
  void Record(const char* event) { *events += std::string(event) + " " + name_ + ";"; }
  std::string name_;
};

void RunAllHooks() {
  internal::JvmLaunchPluginRunner runner;
  runner.InitializePreJvmLaunch();
  runner.InitializePostJvmLaunch();
  runner.TerminatePostJvmShutdown();
}

void ExpectChildOk(const testing::ChildResult& result) {
  CAPTURE(result.output);
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
}

TEST_CASE("launch plugins: none registered, nothing happens") {
  ExpectChildOk(testing::RunInChild([] {
    RunAllHooks();
    if (!events->empty()) _exit(1);
  }));
}

TEST_CASE("launch plugins run in name order and end in reverse order") {
  ExpectChildOk(testing::RunInChild([] {
    auto* registry = util_registration::internal::GetRegistry<JvmLaunchPluginFactory>();
    // Registered b first: the runner goes by name, not by registration.
    for (const char* name : {"b", "a"}) {
      registry->Add(name, new JvmLaunchPluginFactory([name] { return new RecordingPlugin(name); }));
    }
    RunAllHooks();
    const std::string expected =
        "new a;new b;pre a;pre b;post a;post b;end b;end a;delete b;delete a;";
    if (*events != expected) {
      (void)!write(2, events->data(), events->size());
      _exit(1);
    }
    if (!registry->Lookup("a")->taken.load() || !registry->Lookup("b")->taken.load()) _exit(2);
  }));
}

}  // namespace
}  // namespace zuraradi_java_launcher
