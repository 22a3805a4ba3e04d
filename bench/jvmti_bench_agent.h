// The in-program agent of a bench that runs a JVM: the JVM calls the program's
// Agent_OnLoad_<name>, which hands its JavaVM to TakeEveryJvmtiCapability.
#ifndef BENCH_JVMTI_BENCH_AGENT_H_
#define BENCH_JVMTI_BENCH_AGENT_H_

#include <jni.h>
#include <jvmti.h>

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

}  // namespace bench

#endif  // BENCH_JVMTI_BENCH_AGENT_H_
