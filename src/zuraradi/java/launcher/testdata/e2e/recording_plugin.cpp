// Linked into a test build of the executable only: two launch plugins, registered under "b" and
// then "a", that write every creation, hook call and destruction to standard error as
// "recording plugin: <event> <name>".
#include <unistd.h>

#include <string>

#include "util/registration/registerer.h"
#include "zuraradi/java/launcher/jvm_launch_plugin.h"

namespace {

using zuraradi_java_launcher::JvmLaunchPlugin;
using zuraradi_java_launcher::JvmLaunchPluginFactory;

class RecordingPlugin : public JvmLaunchPlugin {
 public:
  explicit RecordingPlugin(const char* name) : name_(name) { Record("created"); }
  ~RecordingPlugin() override { Record("deleted"); }
  void InitializePreJvmLaunch() override { Record("pre-launch"); }
  void InitializePostJvmLaunch() override { Record("post-launch"); }
  void TerminatePostJvmShutdown() override { Record("terminate"); }

 private:
  void Record(const char* event) {
    const std::string line = std::string("recording plugin: ") + event + " " + name_ + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
  }
  const char* name_;
};

const bool registered = [] {
  auto* registry = util_registration::internal::GetRegistry<JvmLaunchPluginFactory>();
  for (const char* name : {"b", "a"}) {
    registry->Add(name, new JvmLaunchPluginFactory([name] { return new RecordingPlugin(name); }));
  }
  return true;
}();

}  // namespace
