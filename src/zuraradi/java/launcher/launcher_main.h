// The launcher's spine: the process entry hands the command line to Main, which either serves as
// the JDK's process-spawn helper or runs a LauncherMain through its two phases. RunInitVornel
// examines the executable's own file, sorts the command line, possibly re-executes a deploy
// archive named on it, and runs the process start-up sequence; InvokeVM finishes the JVM option
// list, creates the JVM, answers early-exit options, loads the main class, runs its `main` on the
// VM thread and shuts everything down.
//
// Everything here runs on the main thread, before and after the JVM's life. The launch plugins'
// runner is process-wide and guarded by its own lock on the termination paths, one of which may
// run from an exit handler on any thread.
#ifndef ZURARADI_JAVA_LAUNCHER_LAUNCHER_MAIN_H_
#define ZURARADI_JAVA_LAUNCHER_LAUNCHER_MAIN_H_

#include <jni.h>

#include <memory>

#include "zuraradi/java/launcher/arguments.h"
#include "zuraradi/java/launcher/launcher_main_impl.h"

namespace zuraradi_java_launcher {

// The launcher proper; returns when the Java program's `main` returned (other ends exit).
void Main(int argc, char** argv);

class LauncherMain {
 public:
  LauncherMain();
  ~LauncherMain();
  LauncherMain(const LauncherMain&) = delete;
  LauncherMain& operator=(const LauncherMain&) = delete;

  // Phase one: the executable's archive, the sorted command line, re-execution, start-up.
  void RunInitVornel(int argc, char** argv);
  // Phase two: the JVM's life, from the option list to its destruction.
  void InvokeVM();

  // Chooses the main class: the manifest's in deploy-archive mode (unless --jar_main_class
  // replaces it), else the command line's class name or the -jar file's manifest.
  void SetUpMainClass();
  void SetUpMainClassFromJar();
  // Runs the main class's `main` on the VM thread and acts on the outcome.
  void RunJavaMainInJVMThread() const;
  // Prints settings and versions as asked; ends the process for an early-exit mode or when no
  // program was given.
  void PrintVersionAndHelp(JNIEnv* env) const;

  internal::Arguments* args() const { return args_.get(); }
  internal::LauncherMainImpl* impl() const { return impl_.get(); }

 private:
  // Declared first so that it is destroyed last.
  std::unique_ptr<internal::Arguments> args_;
  std::unique_ptr<internal::LauncherMainImpl> impl_;
};

}  // namespace zuraradi_java_launcher

extern "C" {
// Asked by the heap leak checker whether it is switched off: 1 or 0.
int __lsan_is_turned_off();
}

#endif  // ZURARADI_JAVA_LAUNCHER_LAUNCHER_MAIN_H_
