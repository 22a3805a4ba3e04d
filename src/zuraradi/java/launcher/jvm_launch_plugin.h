// Launch plugins: code linked into the executable that takes part in the JVM's life without the
// launcher knowing it. A plugin registers a factory under a name in the named factory registry
// (util_registration) for JvmLaunchPluginFactory; the runner creates one plugin per name, in name
// order, and calls the hooks: before the JVM is loaded, after it is created, and after it has been
// shut down (the last in reverse order). Every creation and hook call is logged at verbosity 2,
// before and after, with the plugin's name.
//
// The runner belongs to the launcher's main thread (or the exit handler that ends the process);
// it takes no lock and checks nothing a hook does.
#ifndef ZURARADI_JAVA_LAUNCHER_JVM_LAUNCH_PLUGIN_H_
#define ZURARADI_JAVA_LAUNCHER_JVM_LAUNCH_PLUGIN_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zuraradi_java_launcher {

class JvmLaunchPlugin {
 public:
  virtual ~JvmLaunchPlugin() = default;
  virtual void InitializePreJvmLaunch() = 0;
  virtual void InitializePostJvmLaunch() = 0;
  virtual void TerminatePostJvmShutdown() = 0;
};

// A callback without arguments that returns an R.
template <typename R>
using ResultCallback = std::function<R()>;

// What a plugin registers, in the registry of ResultCallback<JvmLaunchPlugin*>: a factory returning
// a new plugin, which the runner then owns.
using JvmLaunchPluginFactory = ResultCallback<JvmLaunchPlugin*>;

namespace internal {

class JvmLaunchPluginRunner {
 public:
  // Creates one plugin from every registered factory, in name order.
  JvmLaunchPluginRunner();
  // Deletes the plugins from the last to the first.
  ~JvmLaunchPluginRunner();
  JvmLaunchPluginRunner(const JvmLaunchPluginRunner&) = delete;
  JvmLaunchPluginRunner& operator=(const JvmLaunchPluginRunner&) = delete;

  void InitializePreJvmLaunch();    // first to last
  void InitializePostJvmLaunch();   // first to last
  void TerminatePostJvmShutdown();  // last to first

 private:
  std::vector<std::pair<std::string, std::unique_ptr<JvmLaunchPlugin>>> plugins_;
};

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_JVM_LAUNCH_PLUGIN_H_
