// AgentHelperFunctions: static helpers every part of the monitoring agent shares: the calling
// thread's JNI environment (kept in the launcher's per-thread block when the program has one, else
// in the agent's own thread-local slot), the JVM library's handle with the lookup of its functions
// by name, and the program's first command-line word.
//
// CurrentJniEnv and SetCurrentJniEnv neither lock nor allocate, so a signal handler may read the
// slot; the agent's own slot is an initial-exec thread-local for that reason.
#ifndef VUREVURED_JAVA_AGENT_AGENT_HELPER_FUNCTIONS_H_
#define VUREVURED_JAVA_AGENT_AGENT_HELPER_FUNCTIONS_H_

#include <dlfcn.h>
#include <jni.h>
#include <sys/types.h>

#include <cstdint>

namespace vurevured_java_agent {

class AgentHelperFunctions {
 public:
  static constexpr const char* libjvm_so_ = "libjvm.so";

  // The calling thread's JNI environment, or null.
  static JNIEnv* CurrentJniEnv();
  // Stores `env` (null clears) as the calling thread's JNI environment.
  static void SetCurrentJniEnv(JNIEnv* env);

  // The handle the JVM's extension functions are looked up in: the program's own symbols when it
  // defines VornelStartHeapSampling itself, else the already loaded JVM library. Made once; null
  // when neither opens.
  static void* GetLibJvmHandle();

  // The JVM library's function `name` as F, or null when there is no handle or no such function.
  template <typename F>
  static F GetJvmFunction(const char* name) {
    void* handle = GetLibJvmHandle();
    if (handle == nullptr) return nullptr;
    return reinterpret_cast<F>(dlsym(handle, name));
  }

  // Reads the first word of /proc/self/cmdline into `buf` (`size` bytes, at least 1), always
  // NUL-terminated; at most size - 2 characters are kept. *len (when given) receives the word's
  // length: 0 when nothing was read, or when the file ended before a NUL.
  static void GetArgv0(char* buf, int32_t size, int32_t* len);

 private:
  // The launcher's per-thread JNI slot, or null when the program's block cannot hold it.
  static JNIEnv** LauncherJniSlot();
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_AGENT_HELPER_FUNCTIONS_H_
