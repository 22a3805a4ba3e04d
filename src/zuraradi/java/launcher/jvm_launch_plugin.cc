/*
 * Turns the registered factories into live plugins and passes the launcher's three hook calls on
 * to them. The constructor fixes the order once, by filling plugins_ in the order of the
 * registry's names; starting hooks walk that vector forwards, while the ending hook and the
 * destructor walk it backwards.
 */
#include "zuraradi/java/launcher/jvm_launch_plugin.h"

#include "core/log/log.h"
#include "util/registration/registerer.h"

namespace zuraradi_java_launcher {
namespace internal {

namespace {

using Registerer = util_registration::Registerer<JvmLaunchPluginFactory>;

// The factory registered under `name` (fatal when there is none), marked as taken.
JvmLaunchPluginFactory* TakeFactory(const std::string& name) {
  auto* entry = util_registration::internal::GetRegistry<JvmLaunchPluginFactory>()->Lookup(name);
  // Relaxed order is enough because the mark stands alone: no other data is handed over through
  // it.
  entry->taken.store(true, std::memory_order_relaxed);
  return static_cast<JvmLaunchPluginFactory*>(entry->object);
}

// Calls `hook` on `plugin` between the two verbosity-2 lines that name it.
void CallHook(const char* hook_name, const std::string& name, JvmLaunchPlugin* plugin,
              void (JvmLaunchPlugin::*hook)()) {
  VLOG(2) << "Calling " << hook_name << ": " << name;
  (plugin->*hook)();
  VLOG(2) << "Called " << hook_name << ": " << name;
}

}  // namespace

JvmLaunchPluginRunner::JvmLaunchPluginRunner() {
  for (const std::string& name : Registerer::GetNames()) {
    VLOG(2) << "Creating: " << name;
    JvmLaunchPluginFactory* factory = TakeFactory(name);
    // The raw pointer from the factory goes straight into a unique_ptr, so the runner owns the
    // plugin from here on.
    plugins_.emplace_back(name, std::unique_ptr<JvmLaunchPlugin>((*factory)()));
    VLOG(2) << "Created: " << name;
  }
}

// Pops explicitly because the standard does not fix the order in which a vector destroys its
// elements.
JvmLaunchPluginRunner::~JvmLaunchPluginRunner() {
  while (!plugins_.empty()) plugins_.pop_back();
}

void JvmLaunchPluginRunner::InitializePreJvmLaunch() {
  for (auto& [name, plugin] : plugins_) {
    CallHook("InitializePreJvmLaunch", name, plugin.get(),
             &JvmLaunchPlugin::InitializePreJvmLaunch);
  }
}

void JvmLaunchPluginRunner::InitializePostJvmLaunch() {
  for (auto& [name, plugin] : plugins_) {
    CallHook("InitializePostJvmLaunch", name, plugin.get(),
             &JvmLaunchPlugin::InitializePostJvmLaunch);
  }
}

void JvmLaunchPluginRunner::TerminatePostJvmShutdown() {
  // Reverse order ends a plugin before those that were started ahead of it.
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) {
    CallHook("TerminatePostJvmShutdown", it->first, it->second.get(),
             &JvmLaunchPlugin::TerminatePostJvmShutdown);
  }
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
