// The process's JavaVM and each thread's JNIEnv, and the global-reference deleter.
#include <dlfcn.h>

#include "core/log/check.h"
#include "core/log/log.h"
#include "util/java/jni_helper.h"
#include "util/java/scoped_local_ref.h"

namespace util {
namespace java {
namespace {

// Passed to GetEnv, which answers JNI_EVERSION when the VM does not support this version.
constexpr jint kJniVersion = JNI_VERSION_1_6;

// Written without a lock: every writer stores the same JavaVM.
std::atomic<JavaVM*> g_java_vm_cache_{nullptr};
thread_local JNIEnv* g_tls_jni_env_ = nullptr;

using GetCreatedJavaVMsFn = jint (*)(JavaVM**, jsize, jsize*);

}  // namespace

// Finds the VM by asking JNI_GetCreatedJavaVMs in the library at `path`; a null path makes dlopen
// search the main program and its global symbols. Null is returned on failure, and a library that
// cannot be opened is not logged.
JavaVM* JniHelper::GetJavaVmFromDl(const char* path, bool log_errors) {
  void* handle = dlopen(path, RTLD_LAZY);
  if (handle == nullptr) return nullptr;
  JavaVM* vm = nullptr;
  auto get_vms = reinterpret_cast<GetCreatedJavaVMsFn>(dlsym(handle, "JNI_GetCreatedJavaVMs"));
  if (get_vms == nullptr) {
    LOG_IF(ERROR, log_errors) << "JNI_GetCreatedJavaVMs not linked, is this code running with a JVM?";
  } else {
    JavaVM* found = nullptr;
    jsize count = 0;
    const jint result = get_vms(&found, 1, &count);
    if (result != JNI_OK) {
      LOG_IF(ERROR, log_errors) << "Failed to get JavaVMs: " << JniErrorText(result) << "("
                                << result << ")";
    } else if (count != 1) {
      // The count is the number of VMs that exist, so 0 lands here too, with `found` still null.
      LOG_IF(ERROR, log_errors) << "Unexpected number of JavaVMs: " << count;
    } else {
      vm = found;
    }
  }
  CHECK(0 == dlclose(handle));
  return vm;
}

JNIEnv* JniHelper::GetThreadLocalJniEnv(bool log_errors) {
  // The cached pointer is returned without asking the VM again, so a thread that detaches must
  // have it replaced through ResetThreadLocalJniEnv.
  if (g_tls_jni_env_ != nullptr) return g_tls_jni_env_;
  JavaVM* vm = g_java_vm_cache_.load(std::memory_order_acquire);
  if (vm == nullptr) {
    vm = GetJavaVmFromDl("libjvm.so", log_errors);
    // The second try covers a process where the symbol is reachable without a library of that
    // name. Failures are not cached, so the next call searches again.
    if (vm == nullptr) vm = GetJavaVmFromDl(nullptr, log_errors);
    if (vm == nullptr) return nullptr;
    g_java_vm_cache_.store(vm, std::memory_order_release);
  }
  void* env = nullptr;
  const jint result = vm->GetEnv(&env, kJniVersion);
  if (result == JNI_OK && env != nullptr) {
    g_tls_jni_env_ = static_cast<JNIEnv*>(env);
    return g_tls_jni_env_;
  }
  if (result == JNI_EDETACHED) {
    LOG_IF(ERROR, log_errors) << "Attempt to get JNIEnv* on thread not attached to JVM";
  } else {
    LOG_IF(ERROR, log_errors) << "Unexpected error trying to get JNIEnv*" << JniErrorText(result)
                              << "(" << result << ")";
  }
  return nullptr;
}

// Only reads the thread's cache: null means that nothing has been cached yet, not that the thread
// is detached.
JNIEnv* JniHelper::GetThreadLocalJniEnvNoAlloc() { return g_tls_jni_env_; }

void JniHelper::ResetThreadLocalJniEnv(JNIEnv* env) { g_tls_jni_env_ = env; }

JavaVM* JniHelper::GetJavaVM() {
  if (JavaVM* cached = g_java_vm_cache_.load(std::memory_order_acquire)) return cached;
  JavaVM* vm = nullptr;
  const jint result = env_->GetJavaVM(&vm);
  if (result == JNI_OK) {
    g_java_vm_cache_.store(vm, std::memory_order_release);
    return vm;
  }
  FailWithCode("GetJavaVM", result);
  return nullptr;
}

void GlobalRefDeleter::operator()(jobject ref) const {
  JNIEnv* env = JniHelper::GetThreadLocalJniEnv(/*log_errors=*/true);
  // Without an env for this thread the reference cannot be deleted, so it stays alive and only a
  // warning is left.
  if (env == nullptr) {
    LOG(WARNING) << "Unable to delete global reference, JNIEnv* missing";
    return;
  }
  env->DeleteGlobalRef(ref);
}

}  // namespace java
}  // namespace util
