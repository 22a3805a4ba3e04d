#include "zuraradi/zuvo/debuglets/java/jvmti_agent.h"

#include <cstdlib>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

VORNEL_DEFINE_bool(zuvo_use_system_class_loader, false,
                   "load Java portion of the agent from application binaries");

namespace zuraradi::zuvo {

JvmtiAgent::JvmtiAgent(JvmInternals* internals, std::unique_ptr<EvalCallStack> eval_call_stack,
                       std::vector<ClassLoaderBinder> fn_load_internals,
                       std::unique_ptr<Bridge> bridge,
                       ObjectFactory breakpoint_labels_provider_factory,
                       ObjectFactory user_id_provider_factory,
                       DataVisibilityPolicyFn data_visibility_policy_fn, bool acquire_capabilities,
                       bool enable_notifications)
    : internals_(internals),
      eval_call_stack_(std::move(eval_call_stack)),
      fn_load_internals_(std::move(fn_load_internals)),
      bridge_(std::move(bridge)),
      breakpoint_labels_provider_factory_(std::move(breakpoint_labels_provider_factory)),
      user_id_provider_factory_(std::move(user_id_provider_factory)),
      data_visibility_policy_fn_(std::move(data_visibility_policy_fn)),
      acquire_capabilities_(acquire_capabilities),
      enable_notifications_(enable_notifications) {}

bool JvmtiAgent::OnLoad() { return true; }

void JvmtiAgent::JvmtiOnVMInit(jthread) {
  received_events_->Add({EventKind::kVmInit, jni() != nullptr});
}

void JvmtiAgent::JvmtiOnVMDeath() {
  received_events_->Add({EventKind::kVmDeath, jni() != nullptr});
}

void JvmtiAgent::JvmtiOnClassLoad(jthread, jclass) {
  received_events_->Add({EventKind::kClassLoad, jni() != nullptr});
}

void JvmtiAgent::JvmtiOnClassPrepare(jthread, jclass) {
  received_events_->Add({EventKind::kClassPrepare, jni() != nullptr});
}

void JvmtiAgent::JvmtiOnCompiledMethodUnload(jmethodID method, const void* code_address) {
  received_events_->Add(
      {EventKind::kCompiledMethodUnload, jni() != nullptr, method, 0, code_address});
}

void JvmtiAgent::JvmtiOnBreakpoint(jthread, jmethodID method, jlocation location) {
  received_events_->Add({EventKind::kBreakpoint, jni() != nullptr, method, location});
}

int32_t JvmtiAgent::GetSystemPropertyInt32(const char* name, int32_t default_value) {
  jvmtiEnv* env = jvmti();
  if (env == nullptr) return default_value;
  char* value = nullptr;
  const jvmtiError error = env->GetSystemProperty(name, &value);
  int32_t result = default_value;
  if (error == JVMTI_ERROR_NONE) {
    result = value != nullptr ? atoi(value) : default_value;
  } else if (error != JVMTI_ERROR_NOT_AVAILABLE) {
    LOG(WARNING) << "GetSystemProperty failed, property = " << name << ", err = " << error;
  }
  if (value != nullptr) env->Deallocate(reinterpret_cast<unsigned char*>(value));
  return result;
}

}  // namespace zuraradi::zuvo

// The natives of the Java class AgentLogger, through which the debugger's Java side writes to
// the native log: one line each, "" for a null string.
extern "C" JNIEXPORT void JNICALL Java_com_vornel_zuraradi_zuvo_debuglets_java_AgentLogger_info(
    JNIEnv* env, jobject, jstring message) {
  zuraradi::zuvo::set_thread_jni(env);
  LOG(INFO) << zuraradi::zuvo::JniToNativeString(message);
}

extern "C" JNIEXPORT void JNICALL Java_com_vornel_zuraradi_zuvo_debuglets_java_AgentLogger_warn(
    JNIEnv* env, jobject, jstring message) {
  zuraradi::zuvo::set_thread_jni(env);
  LOG(WARNING) << zuraradi::zuvo::JniToNativeString(message);
}

extern "C" JNIEXPORT void JNICALL Java_com_vornel_zuraradi_zuvo_debuglets_java_AgentLogger_severe(
    JNIEnv* env, jobject, jstring message) {
  zuraradi::zuvo::set_thread_jni(env);
  LOG(ERROR) << zuraradi::zuvo::JniToNativeString(message);
}
