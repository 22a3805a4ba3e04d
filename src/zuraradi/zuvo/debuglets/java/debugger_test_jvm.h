// The JVM of the debugger's test binary, created once in-process with -Xcheck:jni and the binary's
// own statically linked test agent (Agent_OnLoad_zuvodebuggertest), which takes every potential
// JVMTI capability at load and stores the JVMTI environment with set_jvmti. The test classes and
// the agent's own Java classes are on the class path. Tests that use it run in the release and
// AddressSanitizer builds only.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_DEBUGGER_TEST_JVM_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_DEBUGGER_TEST_JVM_H_

#include <jni.h>

#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo::testing {

// Creates the JVM on the first call, stores the calling thread's environment with
// set_thread_jni and makes sure the JDK proxies and the system class loader are bound.
JNIEnv* DebuggerTestEnv();

// The tests' recording hub client (testdata/): its class, bound once, and a new client.
jclass RecordingHubClientClass();
JniLocalRef NewRecordingHubClient();

// A new labels and user-identity provider (testdata/FixedProvider) whose format gives `strings`
// (a null entry: a null element) or, with `null_array`, null; with `throwing`, format throws.
JniLocalRef NewFixedProvider(const std::vector<const char*>& strings, bool null_array = false,
                             bool throwing = false);

// A new class loader over `directory` alone (its parent is the boot loader).
JniLocalRef DirectoryClassLoader(const char* directory);

// The lowest location of `method` on source line `line` (the test fails when it has none).
jlocation FirstLocationOfLine(jmethodID method, int line);

// Keeps the local references a test makes in a frame of their own, popped at the end (creating
// the JVM first when needed).
class ScopedLocalFrame {
 public:
  explicit ScopedLocalFrame(int capacity = 64);
  ~ScopedLocalFrame();
  ScopedLocalFrame(const ScopedLocalFrame&) = delete;
  ScopedLocalFrame& operator=(const ScopedLocalFrame&) = delete;
};

// Collects what the JVM writes to standard output (where -Xcheck:jni reports) while it lives.
class JvmOutputCapture {
 public:
  JvmOutputCapture();
  ~JvmOutputCapture();
  JvmOutputCapture(const JvmOutputCapture&) = delete;
  JvmOutputCapture& operator=(const JvmOutputCapture&) = delete;

  // Stops capturing and returns the text.
  std::string Finish();
  // Stops capturing and returns the text from the first -Xcheck:jni warning on, or "".
  std::string FinishJniWarnings();

 private:
  int saved_stdout_ = -1;
  int file_ = -1;
  std::string path_;
};

// The number of JNI global and local references that are roots of `object` right now.
struct JniRootCounts {
  int global = 0;
  int local = 0;
};
JniRootCounts CountJniRoots(jobject object);

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_DEBUGGER_TEST_JVM_H_
