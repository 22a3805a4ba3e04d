// A bench that runs a JVM in its own process: the JVM made from the JDK's library, and the
// in-program agent (the JVM calls the program's Agent_OnLoad_<name>, which hands its JavaVM to
// TakeEveryJvmtiCapability).
#ifndef BENCH_JVMTI_BENCH_AGENT_H_
#define BENCH_JVMTI_BENCH_AGENT_H_

#include <dlfcn.h>
#include <jni.h>
#include <jvmti.h>

#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace bench {

// Takes every capability the JVM offers (they can only be taken at load) and makes the
// environment the debugger's. JNI_OK, or JNI_ERR when the JVM refuses.
inline jint TakeEveryJvmtiCapability(JavaVM* vm) {
  jvmtiEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JVMTI_VERSION_1_2) != JNI_OK) return JNI_ERR;
  jvmtiCapabilities capabilities{};
  if (env->GetPotentialCapabilities(&capabilities) != JVMTI_ERROR_NONE ||
      env->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) {
    return JNI_ERR;
  }
  zuraradi::zuvo::set_jvmti(env);
  return JNI_OK;
}

// Creates the process's JVM from the library at `jvm_library` with `options` ("-Xrs", ...): its
// JNIEnv for the calling thread, or null with `*error` set.
inline JNIEnv* CreateJvmFromLibrary(const char* jvm_library, std::vector<std::string> options,
                                    std::string* error) {
  void* library = dlopen(jvm_library, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error = "cannot load the JVM library";
    return nullptr;
  }
  using CreateJavaVM = jint (*)(JavaVM**, void**, void*);
  auto create = reinterpret_cast<CreateJavaVM>(dlsym(library, "JNI_CreateJavaVM"));
  if (create == nullptr) {
    *error = "no JNI_CreateJavaVM";
    return nullptr;
  }
  std::vector<JavaVMOption> vm_options;
  for (std::string& text : options) vm_options.push_back(JavaVMOption{text.data(), nullptr});
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(vm_options.size());
  args.options = vm_options.data();
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (create(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
    *error = "cannot create the JVM";
    return nullptr;
  }
  return env;
}

}  // namespace bench

#endif  // BENCH_JVMTI_BENCH_AGENT_H_
