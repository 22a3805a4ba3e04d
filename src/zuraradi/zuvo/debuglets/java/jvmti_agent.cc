/*
 * Runs the native side of the Java debugger inside the JVM, from agent load to VM death. OnLoad
 * applies flags and subscribes to the VM's start and end; VM init binds the system classes and
 * starts the worker, and OnWorkerReady loads and binds the debugger's Java classes. EnableDebugger
 * then creates or drops the Debugger that JVMTI callbacks, idle work and breakpoint updates all
 * reach through `debugger_`, doing nothing while it is null. The order matters at both ends: Java
 * classes are bound before anything calls them, and at VM death they are released only after the
 * last breakpoint hit has let the debugger go.
 */
#include "zuraradi/zuvo/debuglets/java/jvmti_agent.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/common/callbacks_monitor.h"
#include "zuraradi/zuvo/debuglets/java/default_config.h"
#include "zuraradi/zuvo/debuglets/java/jni_providers.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_semaphore.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_dynamic_logger.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvmti_agent_thread.h"
#include "zuraradi/zuvo/debuglets/java/live_frames.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/stopwatch.h"

// A colon-separated list, cut up by SplitExtraClassPath when the worker gets ready.
VORNEL_DEFINE_string(zuvo_extra_class_path, "",
                     "additional directories and files containing resolvable binaries");
// When true, the application's class path is tried first, and the internals archive is still used
// if the classes are not there.
VORNEL_DEFINE_bool(zuvo_use_system_class_loader, false,
                   "load Java portion of the agent from application binaries");

namespace zuraradi::zuvo {
namespace {

constexpr char kAgentFlagPropertyPrefix[] = "com.vornel.zuvo.agent.";

// The events the debugger needs while it is enabled.
const std::vector<jvmtiEvent>& DebuggerEvents() {
  // Enabling and disabling both use this one list, so an event added here is also switched off
  // again.
  static const std::vector<jvmtiEvent> events = {JVMTI_EVENT_CLASS_PREPARE,
                                                 JVMTI_EVENT_COMPILED_METHOD_UNLOAD,
                                                 JVMTI_EVENT_BREAKPOINT};
  return events;
}

// Registers a call with the process's callbacks monitor for the scope's life (nothing without a
// monitor).
class MonitoredAgentCall {
 public:
  // The monitor is looked up once and kept, so a call is completed on the same monitor that
  // registered it, and a scope that began without a monitor completes nothing.
  explicit MonitoredAgentCall(const char* tag) : monitor_(CallbacksMonitor::GetInstance()) {
    if (monitor_ != nullptr) handle_ = monitor_->RegisterCall(tag);
  }
  ~MonitoredAgentCall() {
    if (monitor_ != nullptr) monitor_->CompleteCall(handle_);
  }
  MonitoredAgentCall(const MonitoredAgentCall&) = delete;
  MonitoredAgentCall& operator=(const MonitoredAgentCall&) = delete;

 private:
  CallbacksMonitor* const monitor_;
  CallbacksMonitor::CallHandle handle_{};
};

// Whether the flag `name` is declared in one of the debugger's own units: a JVM property may set
// those and no other flag of the process.
bool IsDebuggerAgentFlag(const std::string& name) {
  CommandLineFlagInfo info;
  // An empty or unknown name is refused here, before `filename` is read.
  if (name.empty() || !GetCommandLineFlagInfo(name.c_str(), &info)) return false;
  const std::string_view file = info.filename;
  // The defining file must lie under the source directory, either at the start of the path or
  // after a slash: "zuraradi/zuvo/a.cc" and "/src/zuraradi/zuvo/a.cc" pass, while
  // "my_zuraradi/zuvo/a.cc" does not.
  return file.rfind("zuraradi/zuvo/", 0) == 0 ||
         file.find("/zuraradi/zuvo/") != std::string_view::npos;
}

}  // namespace

// The worker is given `this` and the address of `format_queue_`, so the agent has to stay at one
// address for the worker's life. `internals` is kept as a plain pointer and must outlive the
// agent.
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
      breakpoint_labels_provider_factory_(std::move(breakpoint_labels_provider_factory)),
      user_id_provider_factory_(std::move(user_id_provider_factory)),
      data_visibility_policy_fn_(std::move(data_visibility_policy_fn)),
      acquire_capabilities_(acquire_capabilities),
      enable_notifications_(enable_notifications),
      worker_(
          this,
          [] { return std::make_unique<AutoResetEvent>(std::make_unique<JniSemaphore>()); },
          [] { return NewJvmtiAgentThread(); }, internals, std::move(bridge), &format_queue_) {}

JvmtiAgent::~JvmtiAgent() {
  CallbacksMonitor* monitor = CallbacksMonitor::GetInstance();
  if (monitor != nullptr && !monitor->IsHealthy(0)) {
    LOG(WARNING) << "Unhealthy callbacks occurred during debuglet lifetime";
  }
  // The debugger was built with pointers to the agent's scheduler, config and format queue, so the
  // agent's reference is dropped here in the body, before any member is destroyed.
  debugger_.store(nullptr);
}

// Flags are set from the system properties first, so that everything after this step sees the
// final values. A refused capability or notification is logged and does not stop the load.
bool JvmtiAgent::OnLoad() {
  LOG(INFO) << "Java debuglet initialization started";
  InitializeFlagsFromSystemProperties();
  config_ = DefaultConfig();

  if (acquire_capabilities_) {
    jvmtiCapabilities capabilities;
    // Capabilities are bit fields, and a bit left at zero asks for nothing; without the clearing,
    // stray bits would request random capabilities.
    memset(&capabilities, 0, sizeof(capabilities));
    capabilities.can_get_source_file_name = 1;
    capabilities.can_get_line_numbers = 1;
    capabilities.can_access_local_variables = 1;
    capabilities.can_maintain_original_method_order = 1;
    capabilities.can_generate_breakpoint_events = 1;
    capabilities.can_generate_compiled_method_load_events = 1;
    const jvmtiError error = jvmti()->AddCapabilities(&capabilities);
    if (error != JVMTI_ERROR_NONE) LOG(ERROR) << "AddCapabilities failed, error: " << error;
  }

  // Only the VM's start and end are subscribed to here; the debugger's own events wait until
  // EnableDebugger attaches one.
  EnableJvmtiNotifications(JVMTI_ENABLE, {JVMTI_EVENT_VM_INIT, JVMTI_EVENT_VM_DEATH});
  LOG(INFO) << "Java debuglet initialization completed";
  return true;
}

// Turns JVM system properties into flags by cutting off the prefix:
// "com.vornel.zuvo.agent.zuvo_extra_class_path" sets `zuvo_extra_class_path`. JVMTI allocates the
// name array, each name and each value separately, so each of them is given back with its own
// Deallocate.
void JvmtiAgent::InitializeFlagsFromSystemProperties() {
  jvmtiEnv* env = jvmti();
  jint count = 0;
  char** names = nullptr;
  const jvmtiError error = env->GetSystemProperties(&count, &names);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetSystemProperties failed, err = " << error;
    return;
  }
  const size_t prefix_length = strlen(kAgentFlagPropertyPrefix);
  for (jint i = 0; i < count; ++i) {
    const char* name = names[i];
    if (name != nullptr && strncmp(name, kAgentFlagPropertyPrefix, prefix_length) == 0) {
      char* value = nullptr;
      const jvmtiError get_error = env->GetSystemProperty(name, &value);
      if (get_error != JVMTI_ERROR_NONE) {
        LOG(ERROR) << "GetSystemProperty failed, property = " << name << ", err = " << get_error;
      } else {
        const std::string flag = name + prefix_length;
        // A property without a value is passed on as the empty string, since the flag setter needs
        // text.
        const char* text = value != nullptr ? value : "";
        if (IsDebuggerAgentFlag(flag)) {
          LOG(INFO) << "Setting flag from system property: FLAG_" << flag << " = " << text;
          SetCommandLineOption(flag.c_str(), text);
        } else {
          LOG(WARNING) << "Ignoring system property " << name
                       << ": it names no flag of the debugger";
        }
      }
      if (value != nullptr) env->Deallocate(reinterpret_cast<unsigned char*>(value));
    }
    if (name != nullptr) env->Deallocate(reinterpret_cast<unsigned char*>(names[i]));
  }
  env->Deallocate(reinterpret_cast<unsigned char*>(names));
}

void JvmtiAgent::EnableJvmtiNotifications(jvmtiEventMode mode,
                                          const std::vector<jvmtiEvent>& events) {
  // With notifications turned off at construction, this is the single place that keeps the agent
  // from subscribing to events.
  if (!enable_notifications_ || events.empty()) return;
  for (jvmtiEvent event : events) {
    // The null thread applies the mode to all threads. A failing event is logged and the loop goes
    // on with the rest.
    const jvmtiError error = jvmti()->SetEventNotificationMode(mode, event, nullptr);
    if (error != JVMTI_ERROR_NONE) {
      LOG(ERROR) << "SetEventNotificationMode failed, mode: " << static_cast<int>(mode)
                 << ", event_type: " << static_cast<int>(event) << ", error: " << error;
    }
  }
}

// The worker starts only once the system classes are bound; if one is missing, the method returns
// early and no worker runs.
void JvmtiAgent::JvmtiOnVMInit(jthread) {
  MonitoredAgentCall call("JVMTI:VMInit");
  Stopwatch stopwatch;
  LOG(INFO) << "Java VM started";
  if (!BindSystemClasses()) {
    LOG(ERROR) << "One of system classes not found";
    return;
  }
  worker_.Start();
  LOG(INFO) << "JvmtiAgent::JvmtiOnVMInit initialization time: " << stopwatch.GetElapsedMicros()
            << " microseconds";
}

// Stops the worker, drops the debugger, then waits a bounded time for running hits before
// unbinding the JDK classes. The result is true if no hit was left, and false if the wait ran out
// and the classes stayed bound.
bool JvmtiAgent::JvmtiOnVMDeath() {
  Stopwatch stopwatch;
  LOG(INFO) << "Java VM termination";
  // The JVM posts no event after this one, but a daemon thread may be inside a breakpoint hit
  // still, reading the debugger in its epoch section and calling the JDK classes through their
  // proxies (a log point's logger): those are released only once that hit let the debugger go,
  // which the worker's shutdown drops.
  std::weak_ptr<const void> dropped;
  // Only a weak pointer outlives this statement, so the wait below does not itself keep the
  // debugger alive. Without a debugger it stays empty, counts as expired, and the cleanup follows
  // at once.
  if (std::shared_ptr<Debugger> current = debugger_.load()) dropped = current->lifetime();
  worker_.Shutdown();
  // Does nothing if the debugger is already gone by now, which is why the format queue is emptied
  // separately on the next line.
  EnableDebugger(false);
  format_queue_.RemoveAll();
  Stopwatch hits;
  while (!dropped.expired() && hits.GetElapsedMillis() < kVmDeathHitWaitMillis) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Read once, so that the choice to clean up and the returned value cannot disagree if the last
  // hit ends in between.
  const bool hits_ended = dropped.expired();
  if (hits_ended) {
    CleanupSystemClasses();
  } else {
    LOG(WARNING) << "A breakpoint hit still runs " << kVmDeathHitWaitMillis
                 << " ms after the VM's death: the JDK classes it may call stay bound";
  }
  LOG(INFO) << "JvmtiAgent::JvmtiOnVMDeath cleanup time: " << stopwatch.GetElapsedMicros()
            << " microseconds";
  return hits_ended;
}

void JvmtiAgent::JvmtiOnClassLoad(jthread, jclass) {}

void JvmtiAgent::JvmtiOnClassPrepare(jthread thread, jclass klass) {
  MonitoredAgentCall call("JVMTI:ClassPrepare");
  // The shared pointer keeps the debugger alive until the callback returns, even if another thread
  // disables it meanwhile.
  std::shared_ptr<Debugger> current = debugger_.load();
  if (current != nullptr) current->JvmtiOnClassPrepare(thread, klass);
}

void JvmtiAgent::JvmtiOnCompiledMethodUnload(jmethodID method, const void* code_address) {
  MonitoredAgentCall call("JVMTI:CompiledMethodUnload");
  std::shared_ptr<Debugger> current = debugger_.load();
  if (current != nullptr) current->JvmtiOnCompiledMethodUnload(method, code_address);
}

void JvmtiAgent::JvmtiOnBreakpoint(jthread thread, jmethodID method, jlocation location) {
  MonitoredAgentCall call("JVMTI:Breakpoint");
  // Breakpoints hit by the agent's own threads are ignored, so the debugger does not stop on its
  // own work.
  if (JvmtiAgentThread::IsInAgentThread()) return;
  // Every application thread may hit at once: the debugger is read, not copied.
  EpochReclaimer::Section section;
  Debugger* current = debugger_.load_in_section();
  if (current != nullptr) current->JvmtiOnBreakpoint(thread, method, location);
}

// Chooses where the debugger's Java classes come from. With the flag set and the classes on the
// application's class path, that source is final: a failure there returns false and does not fall
// back to the archive. In the other cases the archive is loaded.
bool JvmtiAgent::LoadInternals() {
  if (FLAGS_zuvo_use_system_class_loader) {
    if (internals_->HasInternalsClasses(GetSystemClassLoader())) {
      if (internals_->LoadInternalsWithClassLoader(GetSystemClassLoader())) return true;
      LOG(ERROR) << "Internals could not be initialized from the application's class path";
      return false;
    }
    // The usual set-up of a packed program: the archive beside it, not in the class path.
    LOG(INFO) << "The debugger's Java classes are not on the application's class path: loading "
                 "them from the internals archive beside the agent";
  }
  if (internals_->LoadInternals()) return true;
  const std::string directory = GetAgentDirectory();
  LOG(ERROR) << "Internals could not be initialized: the debugger's Java classes must be in "
             << (directory.empty() ? std::string("the agent's directory")
                                   : directory + "/" + kInternalsArchiveName)
             << (FLAGS_zuvo_use_system_class_loader
                     ? " or on the application's class path"
                     : " (the flag zuvo_use_system_class_loader=false leaves the application's "
                       "class path out)");
  return false;
}

// Prepares the Java side on the worker, and each step needs the one before: loading the classes
// gives the class loader, the binders need that loader, and the proxies called afterwards need
// their bindings. A false return means that loading, a binder or the class path lookup failed.
bool JvmtiAgent::OnWorkerReady(DebuggeeLabels* debuggee_labels) {
  if (!LoadInternals()) return false;

  const jobject loader = internals_->internals_class_loader();
  std::vector<ClassLoaderBinder> built_in = {
      jniproxy::BindBreakpointLabelsProviderWithClassLoader,
      jniproxy::BindClassPathLookupWithClassLoader,
      jniproxy::BindDynamicLogHelperWithClassLoader,
      jniproxy::BindQelDebugletVersionWithClassLoader,
      jniproxy::BindHubClientWithClassLoader,
      jniproxy::BindHubClient_ListActiveBreakpointsResultWithClassLoader,
      jniproxy::BindStatisticianWithClassLoader,
      jniproxy::BindUserIdProviderWithClassLoader,
      BindLiveFramesWithClassLoader};
  // The built-in binders run before those given to the constructor, and the first failure ends
  // both lists.
  for (std::vector<ClassLoaderBinder>* binders : {&built_in, &fn_load_internals_}) {
    for (const ClassLoaderBinder& bind : *binders) {
      if (!bind(loader)) return false;
    }
  }

  ExceptionOr<std::string> version = jniproxy::QelDebugletVersion()->getVersion();
  // An exception from the version call only leaves the version blank in the log; it does not fail
  // the start.
  LOG(INFO) << "Initializing Vespr Debugger Java agent version: "
            << (version.HasException() ? std::string() : version.GetData());

  JniLocalRef extra_class_path =
      JniToJavaStringArray(SplitExtraClassPath(FLAGS_zuvo_extra_class_path));
  const bool created = internals_->CreateClassPathLookupInstance(
      true, static_cast<jobjectArray>(extra_class_path.get()));
  // The array is needed only for the call above, so its local reference is released on success and
  // failure alike.
  extra_class_path.reset();
  if (!created) return false;
  // Set before any debugger exists, because EnableDebugger passes this policy to the locals and
  // class metadata readers.
  data_visibility_policy_ = data_visibility_policy_fn_(internals_, debuggee_labels);
  // The providers' Java side is made once here, on the worker: a first snapshot then finds its
  // classes loaded (and a shared provider made) instead of paying for it on the hit thread.
  if (breakpoint_labels_provider_factory_) breakpoint_labels_provider_factory_();
  if (user_id_provider_factory_) user_id_provider_factory_();
  return true;
}

void JvmtiAgent::OnIdle() {
  MonitoredAgentCall call("Agent:Idle");
  // Scheduled work runs first and needs no debugger; the check for redefined classes does.
  scheduler_.Process();
  // The JVM tells no one of a redefinition: the classes of armed breakpoints are looked at here.
  std::shared_ptr<Debugger> current = debugger_.load();
  if (current != nullptr) current->FollowRedefinedClasses();
}

void JvmtiAgent::OnBreakpointsUpdated(std::vector<std::unique_ptr<BreakpointModel>> breakpoints) {
  std::shared_ptr<Debugger> current = debugger_.load();
  // A list that arrives while no debugger is attached is dropped, not stored for later.
  if (current != nullptr) current->SetActiveBreakpointsList(std::move(breakpoints));
}

// Returns null when there is no policy or it reports no setup error; otherwise an error message
// holding the policy's text, which the new debugger receives.
std::unique_ptr<StatusMessageModel> JvmtiAgent::DataVisibilitySetupError(
    const DataVisibilityPolicy* policy) {
  std::string error_text;
  if (policy == nullptr || !policy->HasSetupError(&error_text)) return nullptr;
  auto setup_error = std::make_unique<StatusMessageModel>();
  setup_error->is_error = true;
  setup_error->refers_to = StatusMessageModel::Reference::kUnspecified;
  setup_error->description.format = error_text;
  return setup_error;
}

// Attaches or detaches the debugger, and repeating the current state changes nothing. Detaching
// goes in the reverse order: events are switched off, the debugger is dropped, and the format
// queue is emptied last.
void JvmtiAgent::EnableDebugger(bool is_enabled) {
  MonitoredAgentCall call(is_enabled ? "Agent:EnableDebugger" : "Agent:DisableDebugger");
  const bool present = debugger_.load() != nullptr;
  if (is_enabled && !present) {
    LOG(INFO) << "Attaching Java debuglet";
    // Events may arrive before the debugger is stored; the callbacks then find null and return.
    EnableJvmtiNotifications(JVMTI_ENABLE, DebuggerEvents());

    auto dynamic_logger = std::make_unique<JvmDynamicLogger>();
    dynamic_logger->Initialize();
    auto method_locals = std::make_unique<MethodLocals>(data_visibility_policy_.get());
    auto class_metadata_reader = std::make_unique<JvmClassMetadataReader>(data_visibility_policy_.get());

    std::unique_ptr<StatusMessageModel> setup_error =
        DataVisibilitySetupError(data_visibility_policy_.get());

    // The debugger gets plain pointers to the agent's members and callbacks that capture `this`,
    // so it must not be used after the agent is gone.
    auto created = std::make_shared<Debugger>(
        &scheduler_, config_.get(), eval_call_stack_.get(), std::move(method_locals),
        std::move(class_metadata_reader), std::move(setup_error), internals_,
        std::move(dynamic_logger), [this] { return BuildBreakpointLabelsProvider(); },
        [this] { return BuildUserIdProvider(); }, &format_queue_, worker_.canary_control());
    // Stored before Initialize, so that classes prepared while it runs already reach the new
    // debugger.
    debugger_.store(created);
    created->Initialize();
  } else if (!is_enabled && present) {
    EnableJvmtiNotifications(JVMTI_DISABLE, DebuggerEvents());
    debugger_.store(nullptr);
    format_queue_.RemoveAll();
  }
}

std::unique_ptr<BreakpointLabelsProvider> JvmtiAgent::BuildBreakpointLabelsProvider() {
  // Each call makes a new provider around the same factory, which the agent keeps for the next
  // one.
  return std::make_unique<JniBreakpointLabelsProvider>(breakpoint_labels_provider_factory_);
}

std::unique_ptr<UserIdProvider> JvmtiAgent::BuildUserIdProvider() {
  return std::make_unique<JniUserIdProvider>(user_id_provider_factory_);
}

// Splits at colons and keeps empty parts in the middle: "a.jar::b" gives "a.jar", "" and "b". A
// trailing colon adds nothing, so "a.jar:" gives one part, and an empty text gives an empty list.
std::vector<std::string> JvmtiAgent::SplitExtraClassPath(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ':')) parts.push_back(part);
  return parts;
}

// Returns the default when there is no JVMTI environment, the property is missing or the lookup
// fails. Text that is present goes through atoi, so "42ms" gives 42 and "abc" gives 0, not the
// default.
int32_t JvmtiAgent::GetSystemPropertyInt32(const char* name, int32_t default_value) {
  jvmtiEnv* env = jvmti();
  if (env == nullptr) return default_value;
  char* value = nullptr;
  const jvmtiError error = env->GetSystemProperty(name, &value);
  int32_t result = default_value;
  if (error == JVMTI_ERROR_NONE) {
    // A missing property is an ordinary case and stays silent; only other errors are logged.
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
  // Stored for this thread before the conversion, which is passed only the string and not the
  // environment.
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
