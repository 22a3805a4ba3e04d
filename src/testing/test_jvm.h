// The JVM of a test binary: a process can create only one, so a binary's tests share it. The first
// call loads the installed JDK's JVM library and creates the JVM with the class path and options
// given; later calls return the same JVM and ignore their arguments. Options common to every test
// JVM (-Xrs, so the JVM leaves the process's signals alone, and a small heap) come first.
#ifndef TESTING_TEST_JVM_H_
#define TESTING_TEST_JVM_H_

#include <jni.h>

#include <string>
#include <vector>

namespace testing {

struct TestJvmSettings {
  std::string class_path;             // empty: none
  std::vector<std::string> options;   // extra JVM options, after the common ones
  bool global_scope = false;          // load the JVM library with RTLD_GLOBAL
};

// Creates the JVM on the first call (a failure ends the binary with a message).
JavaVM* TestJvm(const TestJvmSettings& settings = {});

// The calling thread's environment of the test JVM, attaching the thread when needed.
JNIEnv* TestJvmEnv();

// The installed JDK's JVM library.
const char* TestJvmLibraryPath();

}  // namespace testing

#endif  // TESTING_TEST_JVM_H_
