// Launcher: the process-wide front of the JVM, static operations over the one LauncherImpl.
// Launch finds and loads the JVM library, finishes the option list, creates the JVM on the VM
// thread and attaches the calling (main) thread; later the caller runs functions on the VM thread
// and shuts the JVM down.
//
// Thread safety: Launch runs once, on the main thread. GetJvm may be called from any thread at any
// time and never waits, also not while a request (such as the Java main) runs on the VM thread.
// InvokeInVmThread and Shutdown are serialised by the LauncherImpl.
#ifndef ZURARADI_JAVA_LAUNCHER_LAUNCHER_H_
#define ZURARADI_JAVA_LAUNCHER_LAUNCHER_H_

#include <jni.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "zuraradi/java/launcher/jvm_options.h"
#include "zuraradi/java/launcher/launcher_impl.h"

namespace zuraradi_java_launcher {

class Launcher {
 public:
  // Loads the JVM and creates it on the VM thread; 0 with `*env` set to the calling thread's
  // environment on success, 1 when the JVM library does not load, 2 when creation failed. A
  // second call ends the process.
  static int Launch(JvmOptions* options, JNIEnv** env, bool hermetic);

  // Runs `fn` on the VM thread and waits for the result. Fatal before Launch.
  static JniResult InvokeInVmThread(const JniFunction& fn);

  // Detaches the calling thread from `vm` when it is attached.
  static void DetachCurrentThread(JavaVM* vm);

  // Destroys the JVM and stops the VM thread. Fatal before Launch.
  static void Shutdown();

  // The JVM handle: null before creation succeeded and after shutdown.
  static JavaVM* GetJvm();

 private:
  static std::atomic<internal::LauncherImpl*> impl_;
};

namespace internal {

// The JVM library candidates below `jdk_dir` (which ends with "/"), in the order tried.
std::vector<std::string> JvmLibraryCandidates(const std::string& jdk_dir);

// Removes every launcher-added option (JvmOptions::IsLauncherOption) that sets a -XX: flag for
// which `known` answers false, and logs one WARNING naming them. Options the user gave carry no
// mark, so they are never dropped. Where the launcher's -XX:+VornelJvmtiInExecutable is unknown,
// "-agentlib:vornel3agentlib" takes its place: the JVM then loads the agent linked into the program.
void DropUnknownLauncherOptions(JvmOptions* options,
                                const std::function<bool(const std::string&)>& known);

}  // namespace internal
}  // namespace zuraradi_java_launcher

extern "C" {
// The launcher's own JNI library, linked into the executable.
JNIEXPORT jint JNICALL JNI_OnLoad_vornel3launcherlib(JavaVM* vm, void* reserved);
// Lets Java code tell that it runs under this launcher.
JNIEXPORT jboolean JNICALL
Java_com_vornel_zuraradi_java_launcher_LauncherExport_isVornel3JavaLauncherPresent0(JNIEnv* env,
                                                                                    jclass cls);
}

#endif  // ZURARADI_JAVA_LAUNCHER_LAUNCHER_H_
