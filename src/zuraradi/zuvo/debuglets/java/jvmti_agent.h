// JvmtiAgent: the debugger agent inside the JVM. It has no JVMTI entry of its own: the monitoring
// agent builds it while the JVM is created, calls OnLoad, and forwards the JVM's events to its
// handlers after storing the thread's JNI environment (set_thread_jni).
//
// The agent is the worker's provider: the worker prepares it (OnWorkerReady), lets it run delayed
// work (OnIdle), hands it the backend's breakpoints and switches the debugger on and off
// (EnableDebugger). The current Debugger exists only while enabled; every handler takes its own
// shared reference to it first, so a debugger dropped meanwhile lives until the handler returns.
// Every monitored handler registers with the process's CallbacksMonitor, when there is one.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVMTI_AGENT_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVMTI_AGENT_H_

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <atomic>
#include <string>

#include "base/commandlineflags.h"
#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/bridge.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_labels_provider.h"
#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"
#include "zuraradi/zuvo/debuglets/java/config.h"
#include "zuraradi/zuvo/debuglets/java/data_visibility_policy.h"
#include "zuraradi/zuvo/debuglets/java/debuggee_labels.h"
#include "zuraradi/zuvo/debuglets/java/debugger.h"
#include "zuraradi/zuvo/debuglets/java/epoch_reclaimer.h"
#include "zuraradi/zuvo/debuglets/java/eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/format_queue.h"
#include "zuraradi/zuvo/debuglets/java/jvm_internals.h"
#include "zuraradi/zuvo/debuglets/java/scheduler.h"
#include "zuraradi/zuvo/debuglets/java/user_id_provider.h"
#include "zuraradi/zuvo/debuglets/java/worker.h"

VORNEL_DECLARE_bool(zuvo_use_system_class_loader);
VORNEL_DECLARE_string(zuvo_extra_class_path);

namespace zuraradi::zuvo {

class JvmtiAgent : public Worker::Provider {
 public:
  // Binds one class of the debugger's Java side through the given class loader.
  using ClassLoaderBinder = std::function<bool(jobject)>;
  // Makes a new Java object (an owned local reference, null on failure).
  using ObjectFactory = std::function<JniLocalRef()>;
  using DataVisibilityPolicyFn =
      std::function<std::unique_ptr<DataVisibilityPolicy>(ClassPathLookup*, DebuggeeLabels*)>;

  // `internals` is not owned and must outlive the agent.
  JvmtiAgent(JvmInternals* internals, std::unique_ptr<EvalCallStack> eval_call_stack,
             std::vector<ClassLoaderBinder> fn_load_internals, std::unique_ptr<Bridge> bridge,
             ObjectFactory breakpoint_labels_provider_factory,
             ObjectFactory user_id_provider_factory,
             DataVisibilityPolicyFn data_visibility_policy_fn, bool acquire_capabilities,
             bool enable_notifications);
  JvmtiAgent(const JvmtiAgent&) = delete;
  JvmtiAgent& operator=(const JvmtiAgent&) = delete;
  ~JvmtiAgent() override;

  // Prepares the agent while the JVM is created: flags from the JVM's "com.vornel.zuvo.agent."
  // properties (only flags of the debugger's own units), the safe-call configuration, the
  // capabilities and the VM start and death events (when the agent was asked to take them).
  // Always true.
  bool OnLoad();

  // The status that every breakpoint completes with when `policy` failed to set up (an error
  // that refers to nothing, with the policy's reason as its text); null when it did not or when
  // there is no policy.
  static std::unique_ptr<StatusMessageModel> DataVisibilitySetupError(
      const DataVisibilityPolicy* policy);

  // Sets `mode` for each of `events` on all threads; nothing unless the agent was built to change
  // event modes. Failures are logged and the remaining events still processed.
  void EnableJvmtiNotifications(jvmtiEventMode mode, const std::vector<jvmtiEvent>& events);

  void JvmtiOnVMInit(jthread thread);
  // Stops the worker and drops the debugger, then releases the JDK classes once the debugger is
  // destroyed: a daemon thread may still be inside a breakpoint hit, which uses both. A hit that
  // keeps it for more than kVmDeathHitWaitMillis leaves the classes bound (logged), and the
  // answer is false: the agent must not be freed then, the hit still runs in it.
  bool JvmtiOnVMDeath();
  static constexpr int kVmDeathHitWaitMillis = 1000;
  void JvmtiOnClassLoad(jthread thread, jclass klass);
  void JvmtiOnClassPrepare(jthread thread, jclass klass);
  // Called with the thread's JNI environment cleared.
  void JvmtiOnCompiledMethodUnload(jmethodID method, const void* code_address);
  void JvmtiOnBreakpoint(jthread thread, jmethodID method, jlocation location);

  // The JVM system property `name` as an integer (text that is no number gives 0), or
  // `default_value` when it is absent or unreadable (the latter logged).
  static int32_t GetSystemPropertyInt32(const char* name, int32_t default_value);

  // The extra class path as a list: `text` split at ':', where an empty text gives no element, an
  // empty piece between two colons an empty element, and a final colon no element.
  static std::vector<std::string> SplitExtraClassPath(const std::string& text);

  // Worker::Provider, on the main worker thread (EnableDebugger(false) also at VM death).
  bool OnWorkerReady(DebuggeeLabels* debuggee_labels) override;
  void OnIdle() override;
  void OnBreakpointsUpdated(std::vector<std::unique_ptr<BreakpointModel>> breakpoints) override;
  void EnableDebugger(bool is_enabled) override;

  // Providers for one snapshot, over the Java provider factories.
  std::unique_ptr<BreakpointLabelsProvider> BuildBreakpointLabelsProvider();
  std::unique_ptr<UserIdProvider> BuildUserIdProvider();

  // The current debugger (null while disabled), as a reference of the caller's own.
  std::shared_ptr<Debugger> debugger() const { return debugger_.load(); }

  JvmInternals* internals() const { return internals_; }
  EvalCallStack* eval_call_stack() const { return eval_call_stack_.get(); }
  const std::vector<ClassLoaderBinder>& fn_load_internals() const { return fn_load_internals_; }
  Worker* worker() { return &worker_; }
  const Config* config() const { return config_.get(); }
  Scheduler<>* scheduler() { return &scheduler_; }
  FormatQueue* format_queue() { return &format_queue_; }
  DataVisibilityPolicy* data_visibility_policy() const { return data_visibility_policy_.get(); }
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
  // Sets the flags named by the JVM's "com.vornel.zuvo.agent." properties.
  void InitializeFlagsFromSystemProperties();
  // Binds the debugger's Java classes: through the system class loader when the flag
  // zuvo_use_system_class_loader is set and the application's class path has them, otherwise
  // from the internals archive beside the agent. A failure says where the classes were looked
  // for.
  bool LoadInternals();

  JvmInternals* const internals_;
  std::unique_ptr<EvalCallStack> eval_call_stack_;
  std::unique_ptr<Config> config_;  // null until OnLoad
  std::vector<ClassLoaderBinder> fn_load_internals_;
  ObjectFactory breakpoint_labels_provider_factory_;
  ObjectFactory user_id_provider_factory_;
  DataVisibilityPolicyFn data_visibility_policy_fn_;
  const bool acquire_capabilities_;
  const bool enable_notifications_;
  Scheduler<> scheduler_;
  FormatQueue format_queue_;
  Worker worker_;
  // Set on the main worker thread before the debugger can be enabled.
  std::unique_ptr<DataVisibilityPolicy> data_visibility_policy_;
  // The current debugger: copied by event handlers on any thread, replaced by EnableDebugger.
  // A small lock is held only while the pointer is copied or swapped. (This toolchain's atomic
  // shared pointer releases its internal lock after a load with relaxed order, so a load and a
  // later store of it race.) A breakpoint hit, the one handler that many threads run at once,
  // copies nothing: it reads the published pointer in an epoch section, and a replaced debugger is
  // retired, released once the sections that could have read it have ended.
  class CurrentDebugger {
   public:
    std::shared_ptr<Debugger> load() const {
      core::ReaderMutexLock lock(&mu_);
      return current_;
    }
    // The debugger, valid until the caller's EpochReclaimer::Section ends.
    Debugger* load_in_section() const { return published_.load(std::memory_order_acquire); }
    void store(std::shared_ptr<Debugger> next) {
      {
        core::MutexLock lock(&mu_);
        current_.swap(next);
        published_.store(current_.get(), std::memory_order_release);
      }
      // `next` holds the previous debugger: retired here, outside the lock.
      EpochReclaimer::Retire(std::move(next));
    }

   private:
    mutable core::Mutex mu_;
    std::shared_ptr<Debugger> current_;
    std::atomic<Debugger*> published_{nullptr};
  };
  CurrentDebugger debugger_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVMTI_AGENT_H_
