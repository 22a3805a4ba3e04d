/*
 * Holds the agent's process-wide state and drives its JVMTI set-up and shutdown. Initialize turns
 * the options into monitors, capabilities, callbacks and a list of events, then requests them from
 * the JVM in that order; Shutdown walks the same list to switch the events off. Other threads
 * reach the object through one global pointer, stored with release and read with acquire. The
 * generated-code and compiled-method load events have a state of their own under
 * code_events_mutex_, so that they can rest after start-up until a profile needs them.
 */
#include "vurevured/java/agent/persistent_data.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/log/check.h"
#include "core/log/log.h"
#include "javaprofiler/heap_monitor.h"
#include "vurevured/java/agent/codez_monitor.h"
#include "vurevured/java/agent/contentionz_monitor.h"
#include "vurevured/java/agent/gc_history.h"
#include "vurevured/java/agent/heapz_monitor.h"
#include "vurevured/java/agent/jvm_profile_proto_builder.h"
#include "vurevured/java/agent/jvmti_callbacks.h"
#include "vurevured/java/agent/profile_handler.h"
#include "vurevured/java/agent/profile_monitor.h"
#include "vurevured/java/agent/stack_trace.h"
#include "vurevured/java/agent/stack_trace_converters.h"
#include "zuraradi/zuvo/debuglets/java/jvm_internals.h"
#include "zuraradi/zuvo/debuglets/java/jvmti_agent.h"

namespace vurevured_java_agent {

namespace {

// Null until PublishPersistentData stores the one instance, so readers must expect null early in
// the process's life.
std::atomic<PersistentData*> g_persistent_data{nullptr};

// JVMTI event numbers.
constexpr jvmtiEvent kClassLoad = JVMTI_EVENT_CLASS_LOAD;                      // 55
constexpr jvmtiEvent kClassPrepare = JVMTI_EVENT_CLASS_PREPARE;                // 56
constexpr jvmtiEvent kThreadStart = JVMTI_EVENT_THREAD_START;                  // 52
constexpr jvmtiEvent kThreadEnd = JVMTI_EVENT_THREAD_END;                      // 53
constexpr jvmtiEvent kVmInit = JVMTI_EVENT_VM_INIT;                            // 50
constexpr jvmtiEvent kVmDeath = JVMTI_EVENT_VM_DEATH;                          // 51
constexpr jvmtiEvent kResourceExhausted = JVMTI_EVENT_RESOURCE_EXHAUSTED;      // 80
constexpr jvmtiEvent kContendedEntered = JVMTI_EVENT_MONITOR_CONTENDED_ENTERED;  // 76
constexpr jvmtiEvent kContendedEnter = JVMTI_EVENT_MONITOR_CONTENDED_ENTER;      // 75
constexpr jvmtiEvent kMonitorWaited = JVMTI_EVENT_MONITOR_WAITED;                // 74
constexpr jvmtiEvent kMonitorWait = JVMTI_EVENT_MONITOR_WAIT;                    // 73
constexpr jvmtiEvent kCompiledMethodUnload = JVMTI_EVENT_COMPILED_METHOD_UNLOAD;  // 69
constexpr jvmtiEvent kCompiledMethodLoad = JVMTI_EVENT_COMPILED_METHOD_LOAD;      // 68

// The heap sampler's native-frame cache: the agent's, over the images loaded when it is made.
std::unique_ptr<vornel::javaprofiler::ProfileFrameCache> MakeFrameCache() {
  return std::make_unique<FrameCache>();
}

}  // namespace

PersistentData::PersistentData(jvmtiEnv* jvmti, JavaVM* jvm) : jvm_(jvm), jvmti_(jvmti) {}

PersistentData::~PersistentData() {
  delete gc_event_queue_.load();
  // The agent uses the internals: it goes first.
  debugger_agent_.reset();
  debugger_internals_.reset();
  delete contentionz_monitor_;
  delete codez_monitor_;
  delete profile_monitor_;
  delete profile_handler_;
  delete heapz_monitor_.load();
  // Without an environment there is nothing to dispose of. A failed disposal is only logged, since
  // a destructor has no result to return.
  if (jvmti_ == nullptr) return;
  const jvmtiError error = jvmti_->DisposeEnvironment();
  if (error != JVMTI_ERROR_NONE) LOG(INFO) << "JVMTI error " << error;
}

// The acquire load pairs with the release store in PublishPersistentData: a thread that sees the
// pointer also sees everything written to the object before it was published.
PersistentData* PersistentData::GetData() {
  return g_persistent_data.load(std::memory_order_acquire);
}

// The configured rate survives in its field when profiling is off, so the type decides: a rate of
// 1000 with type kDisabled reads as 0.
int32_t PersistentData::GetHeapzSamplingRate() const {
  return heapz_type_.load() != kDisabled ? heapz_sampling_rate_ : 0;
}

void PersistentData::ReplaceHeapzMonitor(HeapzMonitor* monitor) {
  // The atomic swap lets a concurrent reader see either the old monitor or the new one, never a
  // gap. The first installation finds null here and has nothing to retire.
  HeapzMonitor* old = heapz_monitor_.exchange(monitor, std::memory_order_acq_rel);
  if (old == nullptr) return;
  // The replaced monitor stays for natives still using it, but its native heap profiling ends
  // now, as its destruction would end it.
  if (NativeHeapzMonitor* native = old->native_heapz_monitor()) native->StopProfiling();
  replaced_heapz_monitors_.emplace_back(old);
}

// Stops the current monitor first, then makes the options read as off, and last installs a monitor
// that does nothing, so heapz_monitor() stays non-null for later callers.
void PersistentData::SwitchOffHeapProfiles() {
  if (HeapzMonitor* monitor = heapz_monitor()) monitor->Disable();
  heapz_type_.exchange(kDisabled);
  // Natives on other threads read the option meanwhile (jni_natives.cc).
  std::atomic_ref<bool>(native_heapz_).store(false);
  ReplaceHeapzMonitor(new NoopHeapzMonitor(jvmti_));
}

JStackTrace* PersistentData::GrabStackTrace(int depth, bool skip_top_native) {
  return JStackTrace::GrabStackTrace(jvmti_, nullptr, depth, skip_top_native);
}

jobjectArray PersistentData::ResolveStackTrace(JNIEnv* env, JStackTrace* trace) {
  return stack_converters::TraceToStackTraceElements(env, jvmti_, trace);
}

// A plain delete, so null is accepted; the trace must not be used afterwards.
void PersistentData::DeleteStackTrace(JStackTrace* trace) { delete trace; }

// May be called from several threads at once. Each may build a queue, but only one is installed,
// and a loser's queue is destroyed by its unique_ptr on return.
void PersistentData::LazilyInitializeEventQueues() {
  if (gc_event_queue_.load(std::memory_order_acquire) != nullptr) return;
  // A non-positive option never passes the option parser; the threshold is at least 1.
  auto queue = std::make_unique<GcEventQueue>(
      static_cast<uint64_t>(std::max(gc_event_buffer_size_, int32_t{1})), &event_transfer_);
  GcEventQueue* expected = nullptr;
  // On success the member owns the queue, so the unique_ptr must let go of it. The release half of
  // the ordering pairs with the acquire load above, so others see a fully built queue.
  if (gc_event_queue_.compare_exchange_strong(expected, queue.get(), std::memory_order_acq_rel)) {
    queue.release();
  }
}

// Reads the option fields once, so they must be set before the call. On false, *error tells the
// cases apart: 0 when the capabilities could not be had, -1 when the JVM refused the callbacks or
// a listed event.
bool PersistentData::Initialize(bool async_get_call_trace_found, int* error) {
  profile_handler_ = new ProfileHandler();
  ProfileHandler::SetHandler(SIG_IGN);
  capabilities_.can_get_bytecodes = 1;
  capabilities_.can_get_source_file_name = 1;
  capabilities_.can_get_line_numbers = 1;
  capabilities_.can_get_constant_pool = 1;

  // Each event needs two entries: its number in the list, which gets it enabled, and its function
  // in the callback table. With either one missing, nothing is delivered.
  enabled_events_.push_back(kClassLoad);
  callbacks_.ClassLoad = OnClassLoad;
  enabled_events_.push_back(kClassPrepare);
  callbacks_.ClassPrepare = OnClassPrepare;
  enabled_events_.push_back(kThreadStart);
  callbacks_.ThreadStart = OnThreadStart;
  enabled_events_.push_back(kThreadEnd);
  callbacks_.ThreadEnd = OnThreadEnd;
  enabled_events_.push_back(kVmInit);
  callbacks_.VMInit = OnVMInit;
  enabled_events_.push_back(kVmDeath);
  callbacks_.VMDeath = OnVMDeath;
  enabled_events_.push_back(kResourceExhausted);
  callbacks_.ResourceExhausted = OnResourceExhausted;
  capabilities_.can_generate_resource_exhaustion_heap_events = 1;
  capabilities_.can_generate_resource_exhaustion_threads_events = 1;

  if (contentionz_) {
    contentionz_monitor_ = new ContentionzMonitor(jvmti_);
    enabled_events_.insert(enabled_events_.end(),
                           {kContendedEntered, kContendedEnter, kMonitorWaited, kMonitorWait});
    // The JVM refuses to enable the four monitor events without this capability, and one refused
    // listed event fails the whole set-up.
    capabilities_.can_generate_monitor_events = 1;
    callbacks_.MonitorContendedEntered = OnMonitorContendedEntered;
    callbacks_.MonitorContendedEnter = OnMonitorContendedEnter;
    callbacks_.MonitorWaited = OnMonitorWaited;
    callbacks_.MonitorWait = OnMonitorWait;
  }
  if (codez_) codez_monitor_ = new CodezMonitor(jvmti_);
  // Both options live on the same compiled-method events, so either one is enough to ask for them.
  // The one capability covers loads and unloads.
  if (codez_ || perf_map_) {
    enabled_events_.push_back(kCompiledMethodUnload);
    callbacks_.CompiledMethodUnload = OnCompiledMethodUnload;
    capabilities_.can_generate_compiled_method_load_events = 1;
    compiled_method_events_ = true;
    // Otherwise EnsureCodeEvents enables the loads.
    if (CodeEventsFromStart()) enabled_events_.push_back(kCompiledMethodLoad);
    // Set even when the event itself is left for later: the JVM copies the callback table once,
    // below, so EnsureCodeEvents only has to switch the event on.
    callbacks_.CompiledMethodLoad = OnCompiledMethodLoad;
  }
  if (histogram_) capabilities_.can_tag_objects = 1;

  // Each branch installs a monitor, the default one a monitor that does nothing, so
  // heapz_monitor() is never null after this point.
  switch (heapz_type_.load()) {
    case kJvm:
      ReplaceHeapzMonitor(new JvmHeapzMonitor(jvmti_, native_heapz_));
      break;
    case kTlab:
      ReplaceHeapzMonitor(new JvmTlabHeapzMonitor(jvmti_, native_heapz_));
      vornel::javaprofiler::HeapMonitor::SetFrameCacheFactory(&MakeFrameCache);
      // Must come before SetEventCallbacks, because the JVM works from its own copy of the table
      // and would not notice functions added afterwards.
      vornel::javaprofiler::HeapMonitor::AddCallback(&callbacks_);
      break;
    default:
      ReplaceHeapzMonitor(new NoopHeapzMonitor(jvmti_, native_heapz_));
      break;
  }

  // GC statistics on a JVM that exports no GC history: the collection events feed a stand-in.
  // The events are not among the listed ones; a JVM without them leaves the statistics empty.
  bool gc_events = false;
  if (gcz_) {
    jvmtiCapabilities potential = {};
    // Asked for only when on offer: ObtainCapabilities rejects the whole set for one missing bit,
    // so an unconditional request would cost the agent everything on such a JVM.
    if (jvmti_->GetPotentialCapabilities(&potential) == JVMTI_ERROR_NONE &&
        potential.can_generate_garbage_collection_events) {
      gc_events = true;
      capabilities_.can_generate_garbage_collection_events = 1;
      callbacks_.GarbageCollectionStart = OnGarbageCollectionStart;
      callbacks_.GarbageCollectionFinish = OnGarbageCollectionFinish;
      GcHistory::Begin();
    }
  }

  // Without AsyncGetCallTrace the CPU profiler cannot sample.
  profile_monitor_ = async_get_call_trace_found
                         ? new ProfileMonitor(jvmti_, cpu_profile_stack_limit_)
                         : new NoopProfileMonitor(jvmti_);
  profile_monitor_->CleanStacks();

  // Must precede the enabling of events, since several of them are refused until their capability
  // is held.
  if (!ObtainCapabilities(jvmti_, capabilities_)) {
    LOG(ERROR) << "Failed to initialize jvmti.  Disabling profiling interfaces.  Please consider "
                  "contacting the agent's maintainers. See the monitoring agent's documentation "
                  "in the Vornel source tree (src/vurevured/java/agent/).";
    *error = 0;
    return false;
  }
  // The generated code's names serve the CPU profiles' native walks and the crash reports'
  // native frames. The stubs of the start phase come on the thread that makes them, and the
  // crash table keeps them; DeferCodeEvents switches the later ones off until a profile wants
  // them. The event needs no capability and is not one of the agent's listed events: a JVM that
  // refuses it only leaves those frames unnamed.
  callbacks_.DynamicCodeGenerated = OnDynamicCodeGenerated;
  // The table goes in before any event is enabled, so that no enabled event arrives without its
  // function.
  jvmtiError result = jvmti_->SetEventCallbacks(&callbacks_, sizeof(callbacks_));
  if (result != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "Failed to set event callbacks with error: " << result;
    LOG(ERROR) << "Failed to initialize agent callbacks.  You can't use the agent.";
    *error = -1;
    return false;
  }
  // The listed events are mandatory, and the first refusal ends the set-up. The collection and
  // generated-code events that follow are optional and only cost a warning.
  for (int32_t event : enabled_events_) {
    result = jvmti_->SetEventNotificationMode(JVMTI_ENABLE, static_cast<jvmtiEvent>(event),
                                              nullptr);
    if (result != JVMTI_ERROR_NONE) {
      LOG(ERROR) << "Failed to set event notification mode with error: " << result;
      LOG(ERROR) << "Failed to set agent notifications events.  You can't use the agent.";
      *error = -1;
      return false;
    }
  }
  if (gc_events) {
    for (jvmtiEvent event :
         {JVMTI_EVENT_GARBAGE_COLLECTION_START, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH}) {
      result = jvmti_->SetEventNotificationMode(JVMTI_ENABLE, event, nullptr);
      if (result != JVMTI_ERROR_NONE) {
        LOG(WARNING) << "No garbage-collection events (error " << result
                     << "): GC statistics stay empty";
      }
    }
  }
  result = jvmti_->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_DYNAMIC_CODE_GENERATED,
                                            nullptr);
  if (result != JVMTI_ERROR_NONE) {
    LOG(WARNING) << "No generated-code events (error " << result
                 << "): CPU profiles and crash reports leave interpreter and stub frames unnamed";
  }
  return true;
}

// Stops native heap profiling first, then switches the events off. It disposes of nothing: the
// monitors and the environment stay until the destructor.
void PersistentData::Shutdown() {
  if (native_heapz_) {
    if (NativeHeapzMonitor* native = heapz_monitor()->native_heapz_monitor()) {
      native->StopProfiling();
    }
  }
  for (int32_t event : enabled_events_) {
    const jvmtiError result = jvmti_->SetEventNotificationMode(
        JVMTI_DISABLE, static_cast<jvmtiEvent>(event), nullptr);
    // A VM that dies in its start phase (a SIGTERM during start-up) switches no event: it is no
    // error.
    if (result == JVMTI_ERROR_WRONG_PHASE) return;
    if (result != JVMTI_ERROR_NONE) {
      LOG(ERROR) << "Failed to set event notification mode with error: " << result;
      return;
    }
  }
  // Then the events enabled after the listed ones, in the same order.
  if (callbacks_.GarbageCollectionStart != nullptr) {
    jvmti_->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_GARBAGE_COLLECTION_START, nullptr);
    jvmti_->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH,
                                     nullptr);
  }
  if (callbacks_.DynamicCodeGenerated != nullptr) {
    jvmti_->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_DYNAMIC_CODE_GENERATED, nullptr);
  }
  const core::MutexLock lock(&code_events_mutex_);
  // Only loads that EnsureCodeEvents switched on are left to disable here. Loads enabled from the
  // start are in the event list and went off in the loop above.
  if (code_events_ == kOn && compiled_method_events_ && !CodeEventsFromStart()) {
    jvmti_->SetEventNotificationMode(JVMTI_DISABLE, kCompiledMethodLoad, nullptr);
  }
}

// Ends the start phase's delivery of generated-code events. Nothing is lost for later profiles,
// because EnsureCodeEvents has the JVM replay the code that exists by then.
void PersistentData::DeferCodeEvents() {
  if (CodeEventsFromStart()) return;
  const core::MutexLock lock(&code_events_mutex_);
  // Only the first move out of kStarting counts. If a profile has already set kOn, a late call
  // must not switch its events off again.
  if (code_events_ != kStarting) return;
  code_events_ = kDeferred;
  jvmti_->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_DYNAMIC_CODE_GENERATED, nullptr);
}

// Brings the code tables up to date for a profile. The first call does the work under the mutex,
// so a second caller waits for the replay to finish and then returns at once.
void PersistentData::EnsureCodeEvents() {
  if (CodeEventsFromStart()) return;
  const core::MutexLock lock(&code_events_mutex_);
  if (code_events_ == kOn) return;
  // Set before the outcome is known: a JVM that refuses is not asked again, and the warnings below
  // appear at most once.
  code_events_ = kOn;
  // Enabled before the replay: code made meanwhile comes once more at worst, and a repeated
  // range replaces itself in the tables.
  jvmtiError error = jvmti_->SetEventNotificationMode(
      JVMTI_ENABLE, JVMTI_EVENT_DYNAMIC_CODE_GENERATED, nullptr);
  // Enabling alone reports only code made from now on; GenerateEvents sends the events for code
  // that already exists.
  if (error == JVMTI_ERROR_NONE) error = jvmti_->GenerateEvents(JVMTI_EVENT_DYNAMIC_CODE_GENERATED);
  if (error != JVMTI_ERROR_NONE) {
    LOG(WARNING) << "No generated-code events (error " << error
                 << "): profiles leave the stubs made after start-up unnamed";
  }
  // False unless codez or the perf map was chosen, in which case the capability for load events
  // was never requested.
  if (!compiled_method_events_) return;
  error = jvmti_->SetEventNotificationMode(JVMTI_ENABLE, kCompiledMethodLoad, nullptr);
  if (error == JVMTI_ERROR_NONE) error = jvmti_->GenerateEvents(kCompiledMethodLoad);
  if (error != JVMTI_ERROR_NONE) {
    LOG(WARNING) << "No compiled-method events (error " << error
                 << "): profiles leave compiled frames of native walks unnamed";
  }
}

// Takes the wanted capabilities all together or not at all, and logs the reason for a false
// result.
bool ObtainCapabilities(jvmtiEnv* jvmti, const jvmtiCapabilities& wanted) {
  jvmtiCapabilities potential = {};
  jvmtiError error = jvmti->GetPotentialCapabilities(&potential);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "Failed to get capabilities with error: " << error;
    return false;
  }
  const auto* want = reinterpret_cast<const unsigned char*>(&wanted);
  const auto* have = reinterpret_cast<const unsigned char*>(&potential);
  // The structure is made of one-bit fields that cannot be looped over, so it is compared as raw
  // bytes. With a wanted byte of 0x05 and an available one of 0x04, 0x05 & ~0x04 leaves 0x01: one
  // wanted bit is missing.
  for (size_t i = 0; i < sizeof(jvmtiCapabilities); ++i) {
    if ((want[i] & ~have[i]) != 0) {
      LOG(ERROR) << "JVM lacks required JVMTI capability";
      return false;
    }
  }
  error = jvmti->AddCapabilities(&wanted);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "Failed to add capabilities with error: " << error;
    return false;
  }
  return true;
}

namespace internal {

// Makes the object visible to all threads, so whatever readers rely on must be written before the
// call.
void PublishPersistentData(PersistentData* data) {
  // Allows one publication per process; a second would swap the object under threads that already
  // use the first, so it ends the process instead.
  CHECK(g_persistent_data.load() == nullptr);
  g_persistent_data.store(data, std::memory_order_release);
}

}  // namespace internal

}  // namespace vurevured_java_agent
