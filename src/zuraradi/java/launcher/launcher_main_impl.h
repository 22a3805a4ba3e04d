// LauncherMainImpl: the launch state of one LauncherMain (the main class, deploy-archive and
// hermetic settings read from the executable's manifest) and the launcher's process-wide pieces
// around the JVM: the launch-plugin runner, the mapping of launch results to exits, the two
// shutdown paths, and the JNI calls into the JDK's launcher helper that the main-class and
// early-exit steps make.
//
// The members belong to the main thread. The plugin runner is guarded by `runner_lock_` on the
// termination paths (normal end, shutdown before exit, the exit handler), so its termination hook
// runs at most once per process. Every JNI call goes through the checked helpers; a failed call
// ends the process with the call described.
#ifndef ZURARADI_JAVA_LAUNCHER_LAUNCHER_MAIN_IMPL_H_
#define ZURARADI_JAVA_LAUNCHER_LAUNCHER_MAIN_IMPL_H_

#include <jni.h>

#include <cstdint>
#include <string>
#include <utility>

#include "core/synchronization/mutex.h"
#include "zuraradi/java/launcher/arguments.h"
#include "zuraradi/java/launcher/jvm_launch_plugin.h"
#include "zuraradi/java/launcher/jvm_options.h"
#include "zuraradi/java/launcher/launcher_impl.h"

namespace zuraradi_java_launcher {
namespace internal {

class LauncherMainImpl {
 public:
  LauncherMainImpl() = default;
  virtual ~LauncherMainImpl() = default;
  LauncherMainImpl(const LauncherMainImpl&) = delete;
  LauncherMainImpl& operator=(const LauncherMainImpl&) = delete;

  // Creates the plugin runner, launches the JVM and fills `env` with the main thread's
  // environment; never returns on failure. A second call is fatal.
  void LaunchOrDie(JvmOptions* options, JNIEnv** env);

  // 0: nothing; 1 and 2: quietly fatal; 3 to 5: fatal; 6: shutdown and exit status 1.
  static void CheckSuccess(const JniResult& result);
  // Destroys the JVM, then runs the termination hooks.
  static void ShutdownLauncher();
  // Runs the plugins' termination hook and deletes the runner, once per process.
  static void RunnerTerminationHooks();

  // The Java main call, on the VM thread: loads the class, builds the String[] and calls `main`.
  static void JavaMain(JNIEnv* env, const std::pair<std::string, ArgumentEncoding>& main_class,
                       int argc, char** argv, const std::string& jar);
  // Has the JDK's launcher helper read the jar's manifest (the attributes that open modules or
  // start an agent): false with the exception pending when the helper throws one it does not
  // report itself.
  static bool ReadJarManifest(JNIEnv* env, jclass helper, const std::string& jar);
  // A global reference to the main class, loaded through the JDK's launcher helper; null with
  // the exception pending when the helper throws one it does not report itself.
  static jclass MainClassObject(JNIEnv* env,
                                const std::pair<std::string, ArgumentEncoding>& main_class,
                                const std::string& jar);
  // The main method the JDK's launcher helper chose when it loaded the main class: from JDK 25 on
  // an instance method or one without arguments may be the program's start, as under `java`.
  struct MainMethodKind {
    bool is_static = true;
    bool takes_arguments = true;
  };
  static MainMethodKind ChosenMainMethod(JNIEnv* env);
  // A global reference to a new String[] of the arguments (platform encoding).
  static jobjectArray CreateJObjectArrayForJavaArgs(JNIEnv* env, int argc, char** argv);

  // Early-exit answers through the JDK's launcher helper and version classes.
  static void ShowSettings(JNIEnv* env, const std::string& settings, int64_t initial_heap,
                           int64_t max_heap, int64_t thread_stack);
  static void PrintVersion(JNIEnv* env, bool to_stderr);
  static void PrintUsage(JNIEnv* env, const char* program, bool deploy_jar_mode, bool to_stderr);
  static void PrintXUsage(JNIEnv* env, bool to_stderr);
  static void ListModules(JNIEnv* env);
  static void DescribeModule(JNIEnv* env, const std::string& name);
  static bool ValidateModules(JNIEnv* env);

  // The launch state, in the order the launch fills it.
  std::pair<std::string, ArgumentEncoding> main_class{"", kEncodingModifiedUtf8};
  bool deploy_jar_mode = false;
  bool hermetic_java = false;
  std::string hermetic_java_home;
  std::string modules_offset;
  std::string modules_size;

 private:
  static JvmLaunchPluginRunner* jvm_launch_plugin_runner_;  // owned; guarded by runner_lock_
  static core::Mutex runner_lock_;
};

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_LAUNCHER_MAIN_IMPL_H_
