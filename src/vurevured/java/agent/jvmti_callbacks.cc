#include "vurevured/java/agent/jvmti_callbacks.h"

#include <time.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "core/log/log.h"
#include "javaprofiler/frame_names.h"
#include "javaprofiler/generated_code.h"
#include "javaprofiler/heap_monitor.h"
#include "util/java/jni_helper.h"
#include "util/java/jvmti_helper.h"
#include "util/java/scoped_local_ref.h"
#include "util/java/vm_tables.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/codez_monitor.h"
#include "vurevured/java/agent/contentionz_monitor.h"
#include "vurevured/java/agent/crash_code_table.h"
#include "vurevured/java/agent/gc_history.h"
#include "vurevured/java/agent/heapz_monitor.h"
#include "vurevured/java/agent/java_frames_report.h"
#include "vurevured/java/agent/jvm_profile_proto_builder.h"
#include "vurevured/java/agent/perf_map.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/profile_monitor.h"
#include "vurevured/java/agent/startup_method_ids.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvmti_agent.h"

namespace vurevured_java_agent {

namespace {

constexpr size_t kNameLength = sizeof(agent_present_class_name_) - 1;
constexpr char kObjectClass[] = "java/lang/Object";
constexpr size_t kObjectLength = sizeof(kObjectClass) - 1;
static_assert(kAgentPresentClassBytes == 52 + kNameLength);
constexpr size_t kClassFileBytes = kAgentPresentClassBytes;

// A public class with no members whose super class is java.lang.Object, class-file version 50.0:
// magic, version, four constant-pool entries (the name, its class, "java/lang/Object", its class),
// flags, this and super class, then no interfaces, fields, methods or attributes.
constexpr std::array<unsigned char, kClassFileBytes> MakeAgentPresentClass() {
  std::array<unsigned char, kClassFileBytes> out{};
  size_t at = 0;
  auto u1 = [&](unsigned v) { out[at++] = static_cast<unsigned char>(v); };
  auto u2 = [&](unsigned v) {
    u1(v >> 8);
    u1(v & 0xff);
  };
  u2(0xCAFE);
  u2(0xBABE);
  u2(0);   // minor version
  u2(50);  // major version
  u2(5);   // constant-pool count
  u1(1);   // #1 Utf8: the class name
  u2(kNameLength);
  for (size_t i = 0; i < kNameLength; ++i) u1(agent_present_class_name_[i]);
  u1(7);  // #2 Class #1
  u2(1);
  u1(1);  // #3 Utf8: the super class name
  u2(kObjectLength);
  for (size_t i = 0; i < kObjectLength; ++i) u1(kObjectClass[i]);
  u1(7);  // #4 Class #3
  u2(3);
  u2(0x0001);  // public
  u2(2);       // this class
  u2(4);       // super class
  for (int i = 0; i < 4; ++i) u2(0);  // interfaces, fields, methods, attributes
  return out;
}

constexpr int32_t kContinuousProfileSeconds = 1800;

// The JVM places a thread's next sample point in its allocation buffer only when the thread
// takes a new buffer while sampling is on: the buffers threads took before sampling started are
// never sampled. The main thread's first one alone is tens of MiB under a large heap (20 MiB at
// -Xms4g), and whatever main keeps from it was missing from every heap profile. A collection
// retires every buffer, so that the next allocation of each thread takes a sampled one. Sampling
// cannot start any earlier: the JVM reports no sampled allocation, and arms no buffer, before
// VM init (the interval is set at the agent's load, see LoadAgent).
void DropEarlyAllocationBuffers(jvmtiEnv* jvmti) {
  const jvmtiError error = jvmti->ForceGarbageCollection();
  if (error != JVMTI_ERROR_NONE) {
    LOG(WARNING) << "No collection at heap sampling start (JVMTI error " << error
                 << "): allocations in the buffers threads hold now are not sampled";
  }
}

// Starts heap sampling of the chosen kind; false (logged) when it does not start.
bool StartHeapSampling(PersistentData* data, jvmtiEnv* jvmti, JNIEnv* jni) {
  const int32_t type = data->heapz_type_.load();
  switch (type) {
    case PersistentData::kJvm:
      if (HeapzJvmFunctions::start_heap_sampling_ != nullptr &&
          HeapzJvmFunctions::start_heap_sampling_(data->GetHeapzSamplingRate())) {
        return true;
      }
      LOG(WARNING) << "Heap sampling disabled: no VornelStartHeapSampling entry";
      return false;
    case PersistentData::kTlab:
      if (vornel::javaprofiler::HeapMonitor::Enable(jvmti, jni, data->GetHeapzSamplingRate(),
                                                    true)) {
        DropEarlyAllocationBuffers(jvmti);
        return true;
      }
      LOG(WARNING) << "Requested TLAB Heapz but it failed to start";
      return false;
    default:
      LOG(WARNING) << "Heap format " << type << " unsupported";
      return false;
  }
}

// Writes one on-exit dump to a new file named after `name`; `dump` writes into the stream.
// A name that cannot be made skips the dump.
template <typename Dump>
void WriteDump(PersistentData* data, const char* name, Dump dump) {
  std::string path;
  if (!data->FormatFileName(&path, name)) return;
  PersistentData::WriteDumpFile(path, dump);
}

// Whether the JVM's collector collects on threads of its own that the JVM stops before VM death
// (ZGC, Shenandoah): a collection forced then waits for them for ever. Read from the JVM's flags;
// false when its tables cannot say.
bool CollectorStoppedAtVmDeath(JNIEnv* jni) {
  // The JNI functions live in the JVM library, whose tables are then the right ones.
  const core::StatusOr<util::java::VmTables> tables = util::java::VmTables::OpenLibraryAt(
      reinterpret_cast<const void*>(jni->functions->GetVersion));
  if (!tables.ok()) return false;
  util::java::VmTables::FlagTable flags;
  if (tables->FindFlagTable("JVMFlag", "_name", "_addr", &flags) != nullptr) return false;
  for (const char* name : {"UseZGC", "UseShenandoahGC"}) {
    const void* value = flags.ValueAddress(name);
    if (value != nullptr && util::java::ReadVmValue<bool>(reinterpret_cast<uintptr_t>(value))) {
      LOG(INFO) << "The heap dumps at exit are taken without a collection first: " << name
                << " has stopped its collector";
      return true;
    }
  }
  return false;
}

// The heap dumps `dump_heapz_on_exit` selects.
void WriteHeapDumps(PersistentData* data, JNIEnv* jni) {
  const int32_t selection = data->dump_heapz_on_exit_;
  const bool all = selection == PersistentData::kAll;
  HeapzMonitor* monitor = data->heapz_monitor();
  const bool java_dumps = all || selection == PersistentData::kLive ||
                          selection == PersistentData::kGarbage;
  int64_t features = 0;
  if (java_dumps && CollectorStoppedAtVmDeath(jni)) {
    features = HeapzMonitor::kNoForcedGc;
    // The samples since the last collection join the live ones all the same.
    vornel::javaprofiler::HeapMonitor::CompactSamples(jni);
  }
  if (all || selection == PersistentData::kLive) {
    WriteDump(data, "heapz-live",
              [&](OutputStream* out) { monitor->DumpInfo(features, out, jni); });
  }
  if (all || selection == PersistentData::kGarbage) {
    WriteDump(data, "heapz-garbage",
              [&](OutputStream* out) { monitor->DumpInfoGarbage(out, features, jni); });
  }
  if (all || selection == PersistentData::kNative) {
    // With native heap profiles off or never started the file holds an empty profile, which
    // readers open like any other.
    NativeHeapzMonitor* native = data->native_heapz_ ? monitor->native_heapz_monitor() : nullptr;
    WriteDump(data, "heapz-native", [&](OutputStream* out) {
      if (native != nullptr && NativeHeapzMonitor::static_data_.started.load()) {
        native->DumpProfile(data->jvmti_, jni, out);
        return;
      }
      JvmProfileProtoBuilder::WriteProfileProto(
          *JvmProfileProtoBuilder::ForNativeHeap(jni, data->jvmti_)->CreateProto(), out);
    });
  }
}

}  // namespace

namespace {

// The application's and the platform's class loaders (global references), set at the VM's start
// when profiles may be taken; their classes, and the boot loader's, stay loaded.
std::atomic<jobject> system_loader{nullptr};
std::atomic<jobject> platform_loader{nullptr};

jobject BuiltinLoader(JNIEnv* jni, jclass loader_class, const char* getter) {
  const jmethodID method =
      jni->GetStaticMethodID(loader_class, getter, "()Ljava/lang/ClassLoader;");
  jobject loader = method != nullptr ? jni->CallStaticObjectMethod(loader_class, method) : nullptr;
  if (jni->ExceptionCheck()) jni->ExceptionClear();
  if (loader == nullptr) return nullptr;
  jobject global = jni->NewGlobalRef(loader);
  jni->DeleteLocalRef(loader);
  return global;
}

void FindBuiltinLoaders(JNIEnv* jni) {
  jclass loader_class = jni->FindClass("java/lang/ClassLoader");
  if (loader_class == nullptr) {
    jni->ExceptionClear();
    return;
  }
  platform_loader.store(BuiltinLoader(jni, loader_class, "getPlatformClassLoader"));
  system_loader.store(BuiltinLoader(jni, loader_class, "getSystemClassLoader"));
  jni->DeleteLocalRef(loader_class);
}

// A class another loader defined may be unloaded before a profile names its frames: its
// methods' names are kept while it is loaded.
void KeepNamesOfUnloadableClass(jvmtiEnv* jvmti, JNIEnv* jni, jclass klass) {
  const jobject system = system_loader.load();
  if (system == nullptr) return;
  jobject loader = nullptr;
  if (jvmti->GetClassLoader(klass, &loader) != JVMTI_ERROR_NONE || loader == nullptr) return;
  const jobject platform = platform_loader.load();
  const bool builtin = jni->IsSameObject(loader, system) ||
                       (platform != nullptr && jni->IsSameObject(loader, platform));
  jni->DeleteLocalRef(loader);
  if (!builtin) vornel::javaprofiler::KeepMethodNames(jvmti, klass);
}

}  // namespace

constexpr std::array<unsigned char, kAgentPresentClassBytes> agent_present_bytes_ =
    MakeAgentPresentClass();

bool CreateJMethodIDsForClass(jvmtiEnv* jvmti, jclass clazz) {
  util::java::ScopedJvmtiArray<jmethodID> methods(jvmti);
  const jvmtiError error = jvmti->GetClassMethods(clazz, methods.out_count(), methods.out_ptr());
  if (error == JVMTI_ERROR_NONE || error == JVMTI_ERROR_CLASS_NOT_PREPARED) return true;
  // The VM is ending (a signal during start-up): every other class fails the same way.
  if (error == JVMTI_ERROR_WRONG_PHASE) return false;
  util::java::ScopedJvmtiArray<char> signature(jvmti);
  const jvmtiError signature_error = jvmti->GetClassSignature(clazz, signature.out_ptr(), nullptr);
  if (signature_error == JVMTI_ERROR_NONE) {
    LOG(ERROR) << "Failed to create method IDs for methods in class " << signature.get()
               << " with error: " << error;
  } else {
    LOG(ERROR) << "Failed to create method IDs for methods in class with error " << error
               << " and failed to GetClassSignature with error " << signature_error;
  }
  return true;
}

bool WalksStacksFromVmInit(const PersistentData& data) {
  // A CPU profile that started before VM init (the start-up profile) has its ticks walk stacks
  // already. Profiles that start here walk them at once; the debugger takes them at its
  // breakpoints. Heap sampling in the JVM starts only when the JVM has the entry for it.
  const int32_t heapz_type = data.heapz_type_.load();
  const int32_t on_exit_dump = data.dump_heapz_on_exit_;
  return (data.profile_monitor_ != nullptr && data.profile_monitor_->running()) ||
         data.continuous_profile_ || data.debugger_agent_ != nullptr ||
         heapz_type == PersistentData::kTlab ||
         (heapz_type == PersistentData::kJvm && HeapzJvmFunctions::start_heap_sampling_ != nullptr) ||
         (data.native_heapz_ &&
          (on_exit_dump == PersistentData::kNative || on_exit_dump == PersistentData::kAll));
}

void JNICALL OnVMInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
  NoteJavaFramesReportThread(jni);
  PersistentData* data = PersistentData::GetData();
  if (data == nullptr) return;
  jclass presence = jni->DefineClass(agent_present_class_name_, nullptr,
                                     reinterpret_cast<const jbyte*>(agent_present_bytes_.data()),
                                     static_cast<jsize>(agent_present_bytes_.size()));
  if (presence == nullptr) {
    LOG(ERROR) << "Unable to create notification class" << ": Not all agent features may work";
    if (jni->ExceptionCheck()) {
      jni->ExceptionDescribe();
      jni->ExceptionClear();
    }
  } else {
    jni->DeleteLocalRef(presence);
  }
  if (data->debugger_agent_ != nullptr) {
    zuraradi::zuvo::set_thread_jni(jni);
    data->debugger_agent_->JvmtiOnVMInit(thread);
  }
  if (data->contentionz_) data->contentionz_monitor_->ResetMutexProfileData();
  if (data->profilez_ || data->continuous_profile_ ||
      data->heapz_type_.load() != PersistentData::kDisabled) {
    FindBuiltinLoaders(jni);
  }

  if (!MakeStartupMethodIds(jvmti, jni, WalksStacksFromVmInit(*data))) return;

  if (data->heapz_type_.load() != PersistentData::kDisabled &&
      !StartHeapSampling(data, jvmti, jni)) {
    data->SwitchOffHeapProfiles();
  }
  // An on-exit native heap dump asks for native heap profiles from the start: otherwise only a
  // Java call would start them, and the dump would have nothing to show.
  const int32_t on_exit = data->dump_heapz_on_exit_;
  if (data->native_heapz_ &&
      (on_exit == PersistentData::kNative || on_exit == PersistentData::kAll)) {
    if (NativeHeapzMonitor* native = data->heapz_monitor()->native_heapz_monitor()) {
      native->StartProfiling(0);
      LOG(INFO) << "Native heap profiling started for the on-exit dump";
    }
  }
  // Nothing from here on needs the code events until a profile asks for them.
  data->DeferCodeEvents();
  if (data->continuous_profile_) {
    constexpr int kContinuousProfileSeconds = 1800;
    if (data->profile_monitor_->Start(data->cpu_samples_, kContinuousProfileSeconds, nullptr)) {
      LOG(INFO) << "Sampling traces at " << data->cpu_samples_ << " samples per second";
    } else {
      LOG(ERROR) << "Could not start profiler";
    }
  }
}

void JNICALL OnVMDeath(jvmtiEnv* /*jvmti*/, JNIEnv* jni) {
  EndStartupMethodIdWaits();
  PersistentData* data = PersistentData::GetData();
  if (data == nullptr) return;
  if (data->debugger_agent_ != nullptr) {
    zuraradi::zuvo::set_thread_jni(jni);
    if (data->debugger_agent_->JvmtiOnVMDeath()) {
      data->debugger_agent_.reset();
      data->debugger_internals_.reset();
    } else {
      // A breakpoint hit of another thread still runs in the agent: it stays in place for the rest
      // of the process.
      (void)data->debugger_agent_.release();
      (void)data->debugger_internals_.release();
    }
  }
  if (data->heapz_type_.load() != PersistentData::kDisabled) WriteHeapDumps(data, jni);
  data->SwitchOffHeapProfiles();
  if (data->contentionz_ && data->dump_contentionz_on_exit_) {
    WriteDump(data, "contentionz", [&](OutputStream* out) {
      data->contentionz_monitor_->DumpTraces(jni, false, out);
    });
  }
  if (data->profilez_ || data->continuous_profile_) {
    data->profile_monitor_->Stop();
    if (data->continuous_profile_) {
      WriteDump(data, "profile", [&](OutputStream* out) {
        AgentHelperFunctions::SetCurrentJniEnv(jni);
        data->profile_monitor_->StacksAsStream(jni, 1, out);
      });
    }
  }
  data->Shutdown();
}

void JNICALL OnThreadStart(jvmtiEnv* /*jvmti*/, JNIEnv* jni, jthread thread) {
  AgentHelperFunctions::SetCurrentJniEnv(jni);
  NoteJavaFramesReportThread(jni);
  util::java::JniHelper::ResetThreadLocalJniEnv(jni);
  PersistentData* data = PersistentData::GetData();
  if (data != nullptr && data->debugger_agent_ != nullptr) zuraradi::zuvo::set_thread_jni(jni);
  if (data != nullptr && data->contentionz_) data->contentionz_monitor_->OnThreadStart(thread);
}

void JNICALL OnThreadEnd(jvmtiEnv* /*jvmti*/, JNIEnv* /*jni*/, jthread thread) {
  PersistentData* data = PersistentData::GetData();
  if (data != nullptr && data->contentionz_) data->contentionz_monitor_->OnThreadStop(thread);
  if (data != nullptr && data->debugger_agent_ != nullptr) zuraradi::zuvo::set_thread_jni(nullptr);
  util::java::JniHelper::ResetThreadLocalJniEnv(nullptr);
  AgentHelperFunctions::SetCurrentJniEnv(nullptr);
}

void JNICALL OnClassLoad(jvmtiEnv* /*jvmti*/, JNIEnv* jni, jthread thread, jclass klass) {
  // Class loads matter only to the debugger agent.
  PersistentData* data = PersistentData::GetData();
  if (data == nullptr || data->debugger_agent_ == nullptr) return;
  zuraradi::zuvo::set_thread_jni(jni);
  data->debugger_agent_->JvmtiOnClassLoad(thread, klass);
}

void JNICALL OnClassPrepare(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jclass klass) {
  util::java::EnsureCallbackLocalRoom(jni);  // it may run inside a native's FindClass
  CreateJMethodIDsForClass(jvmti, klass);
  KeepNamesOfUnloadableClass(jvmti, jni, klass);
  PersistentData* data = PersistentData::GetData();
  if (data == nullptr || data->debugger_agent_ == nullptr) return;
  zuraradi::zuvo::set_thread_jni(jni);
  data->debugger_agent_->JvmtiOnClassPrepare(thread, klass);
}

namespace {
// The contention monitor of the published state, or null.
ContentionzMonitor* ContentionMonitorOfState() {
  PersistentData* data = PersistentData::GetData();
  return data != nullptr ? data->contentionz_monitor_ : nullptr;
}
}  // namespace

void JNICALL OnMonitorContendedEnter(jvmtiEnv* /*jvmti*/, JNIEnv* /*jni*/, jthread thread,
                                     jobject /*object*/) {
  if (ContentionzMonitor* monitor = ContentionMonitorOfState()) {
    monitor->PotentialSampleStart(thread);
  }
}

void JNICALL OnMonitorContendedEntered(jvmtiEnv* /*jvmti*/, JNIEnv* jni, jthread thread,
                                       jobject /*object*/) {
  if (ContentionzMonitor* monitor = ContentionMonitorOfState()) {
    util::java::EnsureCallbackLocalRoom(jni);  // it may run inside a native's MonitorEnter
    monitor->PotentialSampleEnd(jni, thread);
  }
}

void JNICALL OnMonitorWait(jvmtiEnv* /*jvmti*/, JNIEnv* jni, jthread thread, jobject object,
                           jlong /*timeout*/) {
  if (ContentionzMonitor* monitor = ContentionMonitorOfState()) {
    monitor->OnMonitorWait(jni, thread, object);
  }
}

void JNICALL OnMonitorWaited(jvmtiEnv* /*jvmti*/, JNIEnv* jni, jthread thread,
                             jobject /*object*/, jboolean /*timed_out*/) {
  if (ContentionzMonitor* monitor = ContentionMonitorOfState()) {
    monitor->PotentialSampleEnd(jni, thread);
  }
}

void JNICALL OnResourceExhausted(jvmtiEnv* /*jvmti*/, JNIEnv* /*jni*/, jint flags,
                                 const void* /*reserved*/, const char* description) {
  PersistentData* data = PersistentData::GetData();
  if (data == nullptr) return;
  if ((flags & JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR) != 0) data->oom_handler_.RunOOMCallbacks();
  if ((flags & JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP) != 0) {
    LOG(ERROR) << "JVM heap exhausted: " << description;
  }
  if ((flags & JVMTI_RESOURCE_EXHAUSTED_THREADS) != 0) {
    LOG(ERROR) << "Unable to create thread: " << description;
  }
}

namespace {
// True in the live phase; other phases, and a failed query (logged), are not.
bool InLivePhase(jvmtiEnv* jvmti) {
  jvmtiPhase phase;
  const jvmtiError error = jvmti->GetPhase(&phase);
  if (error != JVMTI_ERROR_NONE) {
    LOG(INFO) << "JVMTI error " << error;
    return false;
  }
  return phase == JVMTI_PHASE_LIVE;
}
}  // namespace

void JNICALL OnCompiledMethodLoad(jvmtiEnv* jvmti, jmethodID method, jint code_size,
                                  const void* code_address, jint map_length,
                                  const jvmtiAddrLocationMap* map,
                                  const void* /*compile_info*/) {
  // The crash reports' table takes the code in every phase: a crash before the live phase
  // names it too.
  crash_code_table::AddCompiledMethod(method, code_address, code_size);
  PersistentData* data = PersistentData::GetData();
  if (data == nullptr || !InLivePhase(jvmti)) return;
  vornel::javaprofiler::GeneratedCode::AddCompiledMethod(method, code_address, code_size);
  if (data->codez_monitor_ != nullptr) {
    data->codez_monitor_->OnCompiledMethodLoad(method, code_size, code_address, map_length, map);
  }
  if (data->perf_map_) AddPerfMapFileEntry(jvmti, method, code_size, code_address);
}

void JNICALL OnCompiledMethodUnload(jvmtiEnv* jvmti, jmethodID method,
                                    const void* code_address) {
  crash_code_table::Remove(code_address);
  PersistentData* data = PersistentData::GetData();
  if (data == nullptr || !InLivePhase(jvmti)) return;
  vornel::javaprofiler::GeneratedCode::Remove(code_address);
  if (data->codez_monitor_ != nullptr) {
    data->codez_monitor_->OnCompiledMethodUnload(method, code_address);
  }
  if (data->debugger_agent_ != nullptr) {
    // The debugger sees this event without a JNI environment.
    JNIEnv* previous = zuraradi::zuvo::set_thread_jni(nullptr);
    data->debugger_agent_->JvmtiOnCompiledMethodUnload(method, code_address);
    zuraradi::zuvo::set_thread_jni(previous);
  }
}

namespace {
int64_t UnixNanosNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
}  // namespace

void JNICALL OnGarbageCollectionStart(jvmtiEnv* /*jvmti*/) {
  GcHistory::OnStart(UnixNanosNow());
}

void JNICALL OnGarbageCollectionFinish(jvmtiEnv* jvmti) {
  GcHistory::OnFinish(UnixNanosNow());
  // The heap sampler shares the event (one callback per environment).
  vornel::javaprofiler::GarbageCollectionFinish(jvmti);
}

void JNICALL OnDynamicCodeGenerated(jvmtiEnv* /*jvmti*/, const char* name, const void* address,
                                    jint length) {
  vornel::javaprofiler::GeneratedCode::AddNamedCode(name, address, length);
  crash_code_table::AddNamedCode(name, address, length);
}

}  // namespace vurevured_java_agent
