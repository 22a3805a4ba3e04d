#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

#include <atomic>
#include <utility>

namespace zuraradi::zuvo {

namespace {
std::atomic<jvmtiEnv*> debugger_jvmti{nullptr};
thread_local JNIEnv* debugger_thread_jni = nullptr;
}  // namespace

jvmtiEnv* jvmti() { return debugger_jvmti.load(std::memory_order_acquire); }

void set_jvmti(jvmtiEnv* env) { debugger_jvmti.store(env, std::memory_order_release); }

JNIEnv* jni() { return debugger_thread_jni; }

JNIEnv* set_thread_jni(JNIEnv* env) { return std::exchange(debugger_thread_jni, env); }

}  // namespace zuraradi::zuvo
