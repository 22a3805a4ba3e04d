// JvmtiAgent: the debugger agent inside the JVM. It has no JVMTI entry of its own: the monitoring
// agent builds it while the JVM is created, calls OnLoad, and forwards the JVM's events to its
// handlers after storing the thread's JNI environment (set_thread_jni).
//
// So far the agent keeps what it is built from and records the events it receives, in order; the
// debugger's work on them joins it later.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVMTI_AGENT_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVMTI_AGENT_H_

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/commandlineflags.h"
#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/bridge.h"
#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"
#include "zuraradi/zuvo/debuglets/java/data_visibility_policy.h"
#include "zuraradi/zuvo/debuglets/java/debuggee_labels.h"
#include "zuraradi/zuvo/debuglets/java/eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_internals.h"

VORNEL_DECLARE_bool(zuvo_use_system_class_loader);

namespace zuraradi::zuvo {

class JvmtiAgent {
 public:
  // Binds one class of the debugger's Java side through the given class loader.
  using ClassLoaderBinder = std::function<bool(jobject)>;
  // Makes a new Java object (an owned local reference, null on failure).
  using ObjectFactory = std::function<JniLocalRef()>;
  using DataVisibilityPolicyFn =
      std::function<std::unique_ptr<DataVisibilityPolicy>(ClassPathLookup*, DebuggeeLabels*)>;

  // A JVM event as a handler received it; `had_jni` tells whether the thread's JNI environment
  // was set at the call.
  enum class EventKind {
    kVmInit,
    kVmDeath,
    kClassLoad,
    kClassPrepare,
    kCompiledMethodUnload,
    kBreakpoint
  };
  struct ReceivedEvent {
    EventKind kind;
    bool had_jni;
    jmethodID method = nullptr;
    jlocation location = 0;
    const void* code_address = nullptr;
  };
  // The events received, in order; shared, so that it outlives the agent (VM death deletes it).
  class ReceivedEvents {
   public:
    void Add(const ReceivedEvent& event) {
      core::MutexLock lock(&mutex_);
      events_.push_back(event);
    }
    std::vector<ReceivedEvent> Get() {
      core::MutexLock lock(&mutex_);
      return events_;
    }

   private:
    core::Mutex mutex_;
    std::vector<ReceivedEvent> events_;  // guarded by mutex_
  };

  // `internals` is not owned and must outlive the agent.
  JvmtiAgent(JvmInternals* internals, std::unique_ptr<EvalCallStack> eval_call_stack,
             std::vector<ClassLoaderBinder> fn_load_internals, std::unique_ptr<Bridge> bridge,
             ObjectFactory breakpoint_labels_provider_factory,
             ObjectFactory user_id_provider_factory,
             DataVisibilityPolicyFn data_visibility_policy_fn, bool acquire_capabilities,
             bool enable_notifications);
  JvmtiAgent(const JvmtiAgent&) = delete;
  JvmtiAgent& operator=(const JvmtiAgent&) = delete;
  virtual ~JvmtiAgent() = default;

  // Prepares the agent while the JVM is created; true: the agent is ready.
  bool OnLoad();

  void JvmtiOnVMInit(jthread thread);
  void JvmtiOnVMDeath();
  void JvmtiOnClassLoad(jthread thread, jclass klass);
  void JvmtiOnClassPrepare(jthread thread, jclass klass);
  // Called with the thread's JNI environment cleared.
  void JvmtiOnCompiledMethodUnload(jmethodID method, const void* code_address);
  void JvmtiOnBreakpoint(jthread thread, jmethodID method, jlocation location);

  // The JVM system property `name` as an integer (text that is no number gives 0), or
  // `default_value` when it is absent or unreadable (the latter logged).
  static int32_t GetSystemPropertyInt32(const char* name, int32_t default_value);

  // The events received so far, in order.
  const std::shared_ptr<ReceivedEvents>& received_events() const { return received_events_; }

  JvmInternals* internals() const { return internals_; }
  EvalCallStack* eval_call_stack() const { return eval_call_stack_.get(); }
  const std::vector<ClassLoaderBinder>& fn_load_internals() const { return fn_load_internals_; }
  Bridge* bridge() const { return bridge_.get(); }
  const ObjectFactory& breakpoint_labels_provider_factory() const {
    return breakpoint_labels_provider_factory_;
  }
  const ObjectFactory& user_id_provider_factory() const { return user_id_provider_factory_; }
  const DataVisibilityPolicyFn& data_visibility_policy_fn() const {
    return data_visibility_policy_fn_;
  }
  bool acquire_capabilities() const { return acquire_capabilities_; }
  bool enable_notifications() const { return enable_notifications_; }

 private:
  JvmInternals* const internals_;
  std::unique_ptr<EvalCallStack> eval_call_stack_;
  std::vector<ClassLoaderBinder> fn_load_internals_;
  std::unique_ptr<Bridge> bridge_;
  ObjectFactory breakpoint_labels_provider_factory_;
  ObjectFactory user_id_provider_factory_;
  DataVisibilityPolicyFn data_visibility_policy_fn_;
  const bool acquire_capabilities_;
  const bool enable_notifications_;

  const std::shared_ptr<ReceivedEvents> received_events_ = std::make_shared<ReceivedEvents>();
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVMTI_AGENT_H_
