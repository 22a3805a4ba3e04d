/*
 * Starts the debugger agent inside the monitoring agent and takes it down again. The start passes
 * two property gates, then asks for capabilities, callbacks and events, and creates the callbacks
 * monitor and the statisticians after all of these were granted, so an earlier return has neither
 * to clean up. The agent and the internals it points to are kept in PersistentData, where the
 * breakpoint callback looks the agent up at a hit and the unloading empties both fields. A null
 * agent there means the debugger is not running, and both functions then return at once.
 */
#include "vurevured/java/agent/debugger_enabling.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/log/check.h"
#include "core/log/log.h"
#include "vurevured/java/agent/persistent_data.h"
#include "zuraradi/zuvo/common/callbacks_monitor.h"
#include "zuraradi/zuvo/debuglets/java/data_visibility_config_reader.h"
#include "zuraradi/zuvo/debuglets/java/data_visibility_scrubbed_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/jni_bridge.h"
#include "zuraradi/zuvo/debuglets/java/jni_providers.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/jvm_internals.h"
#include "zuraradi/zuvo/debuglets/java/jvmti_agent.h"
#include "zuraradi/zuvo/debuglets/java/serialized_breakpoint.h"
#include "zuraradi/zuvo/debuglets/java/statistician.h"
#include "zuraradi/zuvo/debuglets/java/structured_data_visibility_policy.h"

namespace vurevured_java_agent {

namespace {

namespace zuvo = zuraradi::zuvo;

constexpr char kDebuggerEnableProperty[] = "com.vornel.zuvo.enable";
constexpr char kDebuggerOverrideProperty[] = "com.vornel.zuvo.disabled_override";
constexpr char kDebuggerCallbackTimeProperty[] = "com.vornel.zuvo.canary.max_callback_time_ms";
constexpr int32_t kDefaultMaxCallbackTimeMillis = 5000;
constexpr char kDebuggerDeprecationNotice[] =
    "the debugger's entry in the monitoring agent's documentation (src/vurevured/java/agent/)";

// Whether the JVM system property `name` is exactly "1" or "true"; a missing one is false.
bool DebuggerPropertyIsTrue(jvmtiEnv* jvmti, const char* name) {
  char* value = nullptr;
  if (jvmti->GetSystemProperty(name, &value) != JVMTI_ERROR_NONE || value == nullptr) {
    return false;
  }
  const bool yes = strcmp(value, "1") == 0 || strcmp(value, "true") == 0;
  // JVMTI allocated the string, so it goes back through Deallocate. The comparisons come first
  // because value dangles afterwards.
  const jvmtiError released = jvmti->Deallocate(reinterpret_cast<unsigned char*>(value));
  CHECK(released == JVMTI_ERROR_NONE);
  return yes;
}

// A factory of new objects of a proxied Java class: null while the class is not bound, or (the
// exception logged) when the constructor threw.
template <typename ProxyClass>
zuvo::JvmtiAgent::ObjectFactory ProxyObjectFactory(ProxyClass* (*proxy)()) {
  // The proxy is asked for at the call, not here, so a factory made while the class is unbound
  // starts giving objects once the class is bound.
  return [proxy]() -> zuvo::JniLocalRef {
    ProxyClass* bound = proxy();
    if (bound == nullptr) return nullptr;
    zuvo::ExceptionOr<zuvo::JniLocalRef> made = bound->NewObject();
    if (made.HasException()) {
      made.LogException();
      return nullptr;
    }
    return made.Release();
  };
}

}  // namespace

void PersistentData::MaybeEnableVesprDebugger() {
  // Done before both gates, so the zuvo code has the environment even when the debugger stays off.
  zuvo::set_jvmti(jvmti_);
  if (!DebuggerPropertyIsTrue(jvmti_, kDebuggerEnableProperty)) return;
  // Reached when the enable property holds: without the override the start ends with one INFO
  // line, while a missing enable property ends it silently.
  if (!DebuggerPropertyIsTrue(jvmti_, kDebuggerOverrideProperty)) {
    LOG(INFO) << "The Tesk Debugger is disabled as it has been deprecated, please see "
              << kDebuggerDeprecationNotice << " for more information";
    return;
  }
  FLAGS_zuvo_use_system_class_loader = true;

  // The three bits join those already in capabilities_, and the whole set is requested.
  capabilities_.can_access_local_variables = 1;
  capabilities_.can_maintain_original_method_order = 1;
  capabilities_.can_generate_breakpoint_events = 1;
  if (!ObtainCapabilities(jvmti_, capabilities_)) {
    LOG(ERROR) << "Failed to obtain JVMTI capabilities for Vespr Debugger";
    return;
  }
  callbacks_.Breakpoint = OnBreakpoint;
  // JVMTI replaces its whole callback table here, so the full callbacks_ is passed; a table with
  // Breakpoint alone would drop the monitoring agent's other callbacks.
  jvmtiError error = jvmti_->SetEventCallbacks(&callbacks_, sizeof(callbacks_));
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "Failed to set event callbacks with error: " << error;
    LOG(ERROR) << "Failed to register breakpoint callback for Vespr Debugger";
    return;
  }
  // Breakpoint goes to the end of the list and the whole list is enabled again: 55, 56, 50 becomes
  // 55, 56, 50, 62. Enabling an event twice is harmless in JVMTI, and the null thread makes it
  // global.
  enabled_events_.push_back(JVMTI_EVENT_BREAKPOINT);
  for (int32_t event : enabled_events_) {
    error = jvmti_->SetEventNotificationMode(JVMTI_ENABLE, static_cast<jvmtiEvent>(event),
                                             nullptr);
    if (error != JVMTI_ERROR_NONE) {
      LOG(ERROR) << "Failed to set event notification mode with error: " << error;
      LOG(ERROR) << "Failed to enable JVMTI_EVENT_BREAKPOINT notification for Vespr Debugger";
      return;
    }
  }

  // From here on a failure must undo the monitor and the statisticians, as the end of this method
  // does.
  zuvo::InitializeStatisticians();
  zuvo::CallbacksMonitor::InitializeSingleton(zuvo::JvmtiAgent::GetSystemPropertyInt32(
      kDebuggerCallbackTimeProperty, kDefaultMaxCallbackTimeMillis));

  // The agent gets a raw pointer to the internals. They are declared before it, so when this
  // method gives up they are destroyed after it.
  auto internals = std::make_unique<zuvo::JvmInternals>();
  auto bridge = std::make_unique<zuvo::JniBridge>(
      ProxyObjectFactory(&jniproxy::CravelHubClientV2), zuvo::BreakpointToSerializedProto,
      zuvo::SerializedProtoToBreakpoint);
  // One policy filters both the call stacks and the agent: the stack reader keeps a pointer, the
  // policy factory hands over the ownership.
  auto policy_holder = std::make_shared<std::unique_ptr<zuvo::StructuredDataVisibilityPolicy>>(
      std::make_unique<zuvo::StructuredDataVisibilityPolicy>());
  auto call_stack = std::make_unique<zuvo::DataVisibilityScrubbedEvalCallStack>(
      std::make_unique<zuvo::JvmEvalCallStack>(), policy_holder->get());
  // The shared holder keeps the lambda copyable and lets it move the policy out although its
  // captures are const. The policy keeps its address, so the call stack's pointer holds for as
  // long as the new owner keeps the policy.
  zuvo::JvmtiAgent::DataVisibilityPolicyFn policy_fn =
      [policy_holder](zuvo::ClassPathLookup* lookup,
                      zuvo::DebuggeeLabels*) -> std::unique_ptr<zuvo::DataVisibilityPolicy> {
    std::unique_ptr<zuvo::StructuredDataVisibilityPolicy> policy = std::move(*policy_holder);
    if (policy == nullptr) return nullptr;
    policy->SetConfig(zuvo::ReadProtoDataVisibilityConfiguration(lookup));
    return policy;
  };
  std::vector<zuvo::JvmtiAgent::ClassLoaderBinder> binders = {
      jniproxy::BindTeskBreakpointLabelsProviderWithClassLoader,
      jniproxy::BindTeskUserIdProviderWithClassLoader,
      jniproxy::BindCravelHubClientV2WithClassLoader};
  // The two false arguments tell the agent not to acquire capabilities or enable notifications,
  // since this method has already done both.
  auto agent = std::make_unique<zuvo::JvmtiAgent>(
      internals.get(), std::move(call_stack), std::move(binders), std::move(bridge),
      // Both cluster-task providers are immutable over what the JVM fixed at start: one object
      // of each serves every hit.
      zuvo::SharedJavaProviderFactory(ProxyObjectFactory(&jniproxy::TeskBreakpointLabelsProvider)),
      zuvo::SharedJavaProviderFactory(ProxyObjectFactory(&jniproxy::TeskUserIdProvider)),
      std::move(policy_fn), false, false);

  // Breakpoint events are already on, but a hit before the agent is stored finds null and is
  // dropped. Moving the internals leaves their address unchanged, so the agent's pointer to them
  // stays valid.
  if (agent->OnLoad()) {
    debugger_agent_ = std::move(agent);
    debugger_internals_ = std::move(internals);
    return;
  }
  // With no agent stored, UnloadDebugger would return at once and leave these two behind, so they
  // are ended here.
  zuvo::CallbacksMonitor::CleanupSingleton();
  zuvo::CleanupStatisticians();
}

void JNICALL OnBreakpoint(jvmtiEnv* /*jvmti*/, JNIEnv* jni, jthread thread, jmethodID method,
                          jlocation location) {
  PersistentData* data = PersistentData::GetData();
  if (data == nullptr || data->debugger_agent_ == nullptr) return;
  // A JNIEnv belongs to one thread, so the hitting thread's own is set before the agent runs on
  // it.
  zuvo::set_thread_jni(jni);
  data->debugger_agent_->JvmtiOnBreakpoint(thread, method, location);
}

void UnloadDebugger(PersistentData* data) {
  if (data == nullptr || data->debugger_agent_ == nullptr) return;
  if (data->debugger_agent_->worker()->IsRunning()) {
    // No VM death stopped the debugger's threads, and they cannot be stopped now that the JVM is
    // gone: what they use stays in place for the rest of the process.
    LOG(WARNING) << "The debugger's threads still run at unload: its agent is left in place";
    (void)data->debugger_agent_.release();
    (void)data->debugger_internals_.release();
    return;
  }
  // The agent goes before the internals it points to, and the monitor and statisticians last, so
  // its destruction still finds them.
  data->debugger_agent_.reset();
  data->debugger_internals_.reset();
  zuvo::CallbacksMonitor::CleanupSingleton();
  zuvo::CleanupStatisticians();
}

}  // namespace vurevured_java_agent
