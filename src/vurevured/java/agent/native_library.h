// Libraries and functions named from Java: the allocation-instrumentation natives and the
// out-of-memory callback functions find a native function by a library name and a function name.
//
// A library is only looked up among those already loaded, never loaded: a name from Java must not
// make the process run a library's initialisers. The name "main\0executable" (with a NUL inside,
// as modified UTF-8 writes it) stands for the program itself. Failures leave a
// java.lang.UnsatisfiedLinkError pending and return null.
#ifndef VUREVURED_JAVA_AGENT_NATIVE_LIBRARY_H_
#define VUREVURED_JAVA_AGENT_NATIVE_LIBRARY_H_

#include <dlfcn.h>
#include <jni.h>

namespace vurevured_java_agent {

// Throws `class_name` with `message` for the Java caller; a missing class is fatal, a failed
// throw is logged.
void ThrowJavaException(JNIEnv* env, const char* class_name, const char* message);

// A handle of the loaded library `name` (RTLD_LAZY | RTLD_NOLOAD), or of the program for
// "main\0executable"; null with "Unable to find library" thrown.
void* GetLibraryHandle(JNIEnv* env, jstring name);

namespace internal {
// The address of `name` in `handle`, or null with an UnsatisfiedLinkError thrown.
void* FindFunction(JNIEnv* env, jstring name, void* handle);
}  // namespace internal

// The function `name` of the library `handle` as F, or null (an UnsatisfiedLinkError thrown).
template <typename F>
F GetAddressOfFunction(JNIEnv* env, jstring name, void* handle) {
  return reinterpret_cast<F>(internal::FindFunction(env, name, handle));
}

// The callback of the JVM's allocation instrumentation.
using AllocationCallback = void (*)(jlong, jbyte*, jint, jint, jlong);
// The JVM's registration of such a callback; false when it refused it.
using AllocationOperation = bool (*)(AllocationCallback);

// Finds `function` in `library` and hands it to `operation`; a refusal throws
// "VM does not support allocation instrumentation". The library stays open while the operation
// keeps its function (an accepted addition), and is closed otherwise.
void adjustNativeInstrumentation(JNIEnv* env, jclass klass, jstring library, jstring function,
                                 AllocationOperation operation, bool keeps_function);

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_NATIVE_LIBRARY_H_
