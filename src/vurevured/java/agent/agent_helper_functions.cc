#include "vurevured/java/agent/agent_helper_functions.h"

#include <cstdio>

#include "zuraradi/java/launcher/tls_access.h"

// Defined by a JVM that carries the agent's heap-sampling extensions (and by test hosts that
// stand in for one); then the program's own symbols are the JVM library.
extern "C" __attribute__((weak)) bool VornelStartHeapSampling(int);

namespace vurevured_java_agent {

namespace {

// Used only where the launcher's block cannot hold the environment. Initial-exec, so that reading
// it never allocates (a signal handler may read it).
__attribute__((tls_model("initial-exec"))) thread_local JNIEnv* agent_jni_env = nullptr;

}  // namespace

JNIEnv** AgentHelperFunctions::LauncherJniSlot() {
  using zuraradi_java_launcher::TlsAccess;
  if (TlsAccess::jni_offset_ >= TlsAccess::len_ || TlsAccess::get_tls_fn_ == nullptr) {
    return nullptr;
  }
  char* block = static_cast<char*>(TlsAccess::get_tls_fn_());
  if (block == nullptr) return nullptr;
  return reinterpret_cast<JNIEnv**>(block + TlsAccess::jni_offset_);
}

JNIEnv* AgentHelperFunctions::CurrentJniEnv() {
  JNIEnv** slot = LauncherJniSlot();
  return slot != nullptr ? *slot : agent_jni_env;
}

void AgentHelperFunctions::SetCurrentJniEnv(JNIEnv* env) {
  JNIEnv** slot = LauncherJniSlot();
  if (slot != nullptr) {
    *slot = env;
  } else {
    agent_jni_env = env;
  }
}

void* AgentHelperFunctions::GetLibJvmHandle() {
  static void* const handle = VornelStartHeapSampling != nullptr
                                  ? dlopen(nullptr, RTLD_LAZY)
                                  : dlopen(libjvm_so_, RTLD_LAZY);
  return handle;
}

void AgentHelperFunctions::GetArgv0(char* buf, int32_t size, int32_t* len) {
  FILE* file = fopen("/proc/self/cmdline", "rb");
  if (len != nullptr) *len = 0;
  if (file == nullptr) return;
  buf[size - 1] = '\0';
  if (size >= 3) {
    const int32_t limit = size - 2;
    int32_t i = 0;
    for (; i < limit; ++i) {
      const int c = fgetc(file);
      if (c == EOF) break;
      buf[i] = static_cast<char>(c);
      if (c == '\0') {
        if (len != nullptr) *len = i;
        fclose(file);
        return;
      }
    }
    buf[i] = '\0';  // the word was cut at the limit, or the file ended first
    if (i == limit && len != nullptr) *len = limit;
  }
  fclose(file);
}

}  // namespace vurevured_java_agent
