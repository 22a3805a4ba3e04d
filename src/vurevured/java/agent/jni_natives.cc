// The JNI natives of the monitoring runtime's Java classes. The JVM finds them by name in the
// program (the agent is statically linked, and agent libraries are searched after the class
// loader's), so they are exported dynamically and kept by the link interface's anchor.
//
// Each native takes the agent state, checks its feature's option and the stream argument, and
// forwards to the monitor. A switched-off feature answers with a status, false, null or an empty
// array, never an exception. Without an agent state (the JVM accepted the agent but loading
// failed) every native gives its switched-off answer. Where a feature is on but its monitor is not
// part of the agent yet (not the heap or contention profiles, nor the compiled-code queries), a
// dump answers 2 (not supported) and the other natives give their switched-off answer.
#include <dlfcn.h>
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/base/internal/malloc_extension.h"
#include "core/log/log.h"
#include "javaprofiler/heap_monitor.h"
#include "util/java/jni_helper.h"
#include "util/java/jvmti_helper.h"
#include "util/java/scoped_local_ref.h"
#include "util/os/core/image_info.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/codez_monitor.h"
#include "vurevured/java/agent/contentionz_monitor.h"
#include "vurevured/java/agent/gc_exporter.h"
#include "vurevured/java/agent/heap_histogram.h"
#include "vurevured/java/agent/heapz_monitor.h"
#include "vurevured/java/agent/jvm_profile_proto_builder.h"
#include "vurevured/java/agent/native_library.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/profile_monitor.h"
#include "vurevured/java/agent/sigquit_helper.h"
#include "vurevured/profiles/malloc_profile.h"

namespace vurevured_java_agent {
namespace {

// Status codes the jint dumps hand to Java, so their values are a contract with the Java callers.
// 0 is the one success. 1 normally tells a switched-off feature apart from a stream that cannot be
// used, but exportMmapzImpl answers 4 for both.
constexpr jint kDumpWritten = 0;
constexpr jint kFeatureOff = 1;
constexpr jint kNotSupported = 2;
constexpr jint kStreamFailed = 4;

constexpr char kInternalError[] = "java/lang/InternalError";
constexpr char kUnsatisfiedLinkError[] = "java/lang/UnsatisfiedLinkError";
constexpr char kNoInstrumentation[] = "VM does not support allocation instrumentation";
// Local references a native may make beyond those it asks room for (JNI promises a frame 16).
constexpr jint kLocalFrameRoom = 16;
// JVMTI reports a class's status as a set of bits, so these are masks to test with &, not values
// to compare with ==.
constexpr jint kClassInitialized = JVMTI_CLASS_STATUS_INITIALIZED;  // 4
constexpr jint kClassError = JVMTI_CLASS_STATUS_ERROR;              // 8

// The published state when `option` (a member of it) is on; else null. The option is read
// atomically: VM death clears `native_heapz_` while natives run on other threads.
PersistentData* DataWith(bool PersistentData::*option) {
  // The state is fetched once into a local, so the null test, the option read and the returned
  // pointer all concern the same object. A non-null answer says only that the option was on at
  // this moment; it may go off while the caller works.
  PersistentData* data = PersistentData::GetData();
  // The field is a plain bool, and the language requires that while an atomic_ref to it is in use,
  // every other access goes through an atomic_ref too. A plain write from another thread would be
  // a data race.
  return data != nullptr && std::atomic_ref<bool>(data->*option).load() ? data : nullptr;
}

// The heap profile option is an enumeration, not a bool, so it cannot go through DataWith. Null is
// accepted so that callers can pass the result of GetData() straight in.
bool HeapzEnabled(const PersistentData* data) {
  return data != nullptr && data->heapz_type_.load() != PersistentData::kDisabled;
}

// False without an agent state, which sends addSamplingNativeInstrumentation0 to the JVM's own
// function and makes the TLAB garbage native do nothing.
bool HeapzIsTlab() {
  const PersistentData* data = PersistentData::GetData();
  return data != nullptr && data->heapz_type_.load() == PersistentData::kTlab;
}

// Whether the JVM library has `name`, looked up once per call site.
template <const char* kName>
bool JvmHas() {
  // Each name makes its own instantiation with its own static, so the lookup runs on the first
  // call for that name and its answer, found or not, stands for the life of the process.
  // Concurrent first calls wait for the one initialization.
  static const bool present = AgentHelperFunctions::GetJvmFunction<void*>(kName) != nullptr;
  return present;
}

// These are named arrays because a string literal cannot be a template argument, while an array
// with static storage can be given to JvmHas by address.
constexpr char kCachedHeapStackTraces[] = "VornelGetCachedHeapStackTraces";
constexpr char kFrequentGarbageTraces[] = "VornelGetFrequentGarbageTraces";
constexpr char kGcEventMetricPush[] = "VornelHasGcEventMetricPush";

// A Java array of `klass` holding `classes`.
jobjectArray ClassArray(JNIEnv* env, const std::vector<jclass>& classes) {
  // Every step that can fail is followed by a failed() test, because most JNI calls are not
  // allowed while an exception is pending. The caller gets null then, and an empty vector gives an
  // array of length 0.
  util::java::ThrowingJniHelper helper(env, kInternalError);
  util::java::ScopedLocalRef<jclass> class_class = helper.FindClass("java/lang/Class");
  if (helper.failed()) return nullptr;
  util::java::ScopedLocalRef<jobjectArray> array =
      helper.NewObjectArray(static_cast<jsize>(classes.size()), class_class.get(), nullptr);
  if (helper.failed()) return nullptr;
  for (size_t i = 0; i < classes.size(); ++i) {
    helper.SetObjectArrayElement(array.get(), static_cast<jsize>(i), classes[i]);
    if (helper.failed()) return nullptr;
  }
  // release() gives the local reference up to the caller; without it the scoped reference would
  // delete the array's handle on return.
  return array.release();
}

// The loaded classes, in the JVM's order; those for which `keep` is true.
template <typename Keep>
jobjectArray LoadedClasses(JNIEnv* env, Keep keep) {
  PersistentData* data = PersistentData::GetData();
  // Without an agent state the answer is an array of length 0, not null, so Java code can loop
  // over it without a special case.
  if (data == nullptr) return ClassArray(env, {});
  util::java::ThrowingJvmtiHelper jvmti_helper(data->jvmti_, kInternalError);
  util::java::ScopedJvmtiArray<jclass> classes = jvmti_helper.GetLoadedClasses();
  // A local reference per loaded class, alive while the array is built: room for them all.
  if (env->EnsureLocalCapacity(classes.size() + kLocalFrameRoom) != JNI_OK) return nullptr;
  std::vector<jclass> kept;
  for (jint i = 0; i < classes.size(); ++i) {
    // `keep` also gets the helper, so that a predicate can report a failed JVMTI call itself and
    // then leave the class out by returning false.
    if (keep(data->jvmti_, &jvmti_helper, classes[i])) kept.push_back(classes[i]);
  }
  jobjectArray array = ClassArray(env, kept);
  // All the loaded classes' references are dropped, not just the kept ones: with 10 loaded and 7
  // kept, 10 are deleted. This must follow ClassArray, since `kept` holds the same handles;
  // afterwards the array itself keeps its elements reachable.
  for (jint i = 0; i < classes.size(); ++i) env->DeleteLocalRef(classes[i]);
  return array;
}

// The allocation instrumentation natives: `name` of the JVM library, looked up on every call.
void AdjustWithJvmFunction(JNIEnv* env, jclass klass, jstring library, jstring function,
                           const char* name, bool keeps_function) {
  // A null here means that this JVM does not export the function. The Java caller sees that as an
  // UnsatisfiedLinkError, and neither the library nor the function it named is looked at.
  auto operation = AgentHelperFunctions::GetJvmFunction<AllocationOperation>(name);
  if (operation == nullptr) {
    ThrowJavaException(env, kUnsatisfiedLinkError, kNoInstrumentation);
    return;
  }
  // The natives that add a callback pass true for `keeps_function`, and the one that removes a
  // callback passes false; the rest of the work is the same for both directions.
  adjustNativeInstrumentation(env, klass, library, function, operation, keeps_function);
}

// The two compiled-code queries: the monitor renders the method `name` names (its modified
// UTF-8 text) into a string, which is written to the stream in one write, empty when the feature
// is off.
void DumpCompiledCodeQuery(JNIEnv* env, jstring name, jobject stream,
                           void (CodezMonitor::*query)(JNIEnv*, const char*, std::string*)) {
  // A null name ends the call before the stream is touched, so nothing is written, not even the
  // empty text of a switched-off feature.
  if (name == nullptr) return;
  JavaOutputStream out(env);
  if (!out.Initialize(stream)) return;
  std::string text;
  PersistentData* data = DataWith(&PersistentData::codez_);
  // The monitor is tested apart from the option: with the option on but no monitor, `text` stays
  // empty and is still written below.
  CodezMonitor* const monitor = data != nullptr ? data->codez_monitor_ : nullptr;
  if (monitor != nullptr) {
    // The characters belong to the JVM until they are released, so each successful
    // GetStringUTFChars needs the release below. The query's result lives in `text`, which owns
    // its bytes and outlasts them.
    const char* chars = env->GetStringUTFChars(name, nullptr);
    if (chars == nullptr) return;  // out of memory, with the exception pending
    (monitor->*query)(env, chars, &text);
    env->ReleaseStringUTFChars(name, chars);
  }
  out.Write(text);
}

}  // namespace
}  // namespace vurevured_java_agent

using vurevured_java_agent::AgentHelperFunctions;
using vurevured_java_agent::DataWith;
using vurevured_java_agent::JavaOutputStream;
using vurevured_java_agent::JvmProfileProtoBuilder;
using vurevured_java_agent::NativeHeapUsage;
using vurevured_java_agent::NativeHeapzMonitor;
using vurevured_java_agent::PersistentData;
using vurevured_java_agent::SigQuitHelper;
namespace agent = vurevured_java_agent;

extern "C" {

// ---- AgentBridge ----

JNIEXPORT void JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_dumpByteCodeImpl(
    JNIEnv* env, jclass, jstring name, jobject stream) {
  agent::DumpCompiledCodeQuery(env, name, stream, &agent::CodezMonitor::DumpByteCode);
}

JNIEXPORT void JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_dumpMachineCodeImpl(
    JNIEnv* env, jclass, jstring name, jobject stream) {
  agent::DumpCompiledCodeQuery(env, name, stream, &agent::CodezMonitor::DumpMachineCode);
}

JNIEXPORT jint JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_exportContentionzFormatImpl(
    JNIEnv* env, jclass, jboolean flag, jobject stream) {
  PersistentData* data = DataWith(&PersistentData::contentionz_);
  // The option is tested before the stream, so a switched-off feature answers 1 even for an
  // unusable stream. The heap dumps below test in the other order and answer 4 in that case.
  if (data == nullptr) return agent::kFeatureOff;
  JavaOutputStream out(env);
  if (!out.Initialize(stream)) return agent::kStreamFailed;
  // Comparing with 1 turns the 8-bit jboolean into a bool; a native caller's odd value such as 2
  // would count as false.
  return data->contentionz_monitor_->DumpTraces(env, flag == 1, &out);
}

JNIEXPORT jint JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_resetContentionzSummaryImpl(
    JNIEnv*, jclass) {
  PersistentData* data = DataWith(&PersistentData::contentionz_);
  if (data == nullptr) return agent::kFeatureOff;
  // The monitor's own result goes back to Java as the status, next to the 1 for a switched-off
  // feature.
  return data->contentionz_monitor_->ResetMutexProfileData();
}

JNIEXPORT jlong JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_getTotalContentionTimeImpl(
    JNIEnv*, jclass) {
  // Without a contention monitor no wait was measured.
  PersistentData* data = DataWith(&PersistentData::contentionz_);
  // A 0 is ambiguous for the caller: the feature may be off, or no contention may have been
  // measured so far.
  return data != nullptr ? data->contentionz_monitor_->total_contention_nanos() : 0;
}

JNIEXPORT void JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_setContentionzPeriodImpl(
    JNIEnv* env, jclass, jint period) {
  // The argument is checked before the option, so a period of 0 or less throws whether or not the
  // feature is on. A valid period with the feature off is dropped silently.
  if (period <= 0) {
    agent::ThrowJavaException(env, "java/lang/IllegalArgumentException",
                              "contentionz period can't be <= 0");
    return;
  }
  if (PersistentData* data = DataWith(&PersistentData::contentionz_)) {
    data->contentionz_monitor_->SetPeriod(period);
  }
}

// The empty body is enough for a probe: the call returns normally if the JVM could link the
// native, and throws UnsatisfiedLinkError in Java if it could not.
JNIEXPORT void JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_pingImpl(JNIEnv*, jclass) {}

JNIEXPORT jboolean JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_isDebug0(JNIEnv*,
                                                                                  jclass) {
  return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_isUsingTlabSampling0(
    JNIEnv*, jclass) {
  return agent::HeapzIsTlab() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_exportObjectHistogramImpl(
    JNIEnv* env, jclass) {
  // Stays empty when the option is off, so the Java caller gets an empty string rather than null.
  std::string text;
  if (PersistentData* data = DataWith(&PersistentData::histogram_)) {
    // The histogram holds a local reference per loaded class: a frame of their own ends them
    // before the next JNI call, which would otherwise find the native's frame far past its room.
    util::java::ScopedLocalFrame frame(env, agent::kLocalFrameRoom);
    if (!frame.pushed()) return nullptr;  // OutOfMemoryError
    vurevured_java_agent::ProduceObjectHistogram(data->jvmti_, &data->histogram_mutex_, &text);
  }
  // The result string is made after the block above has ended its local frame. Made inside, its
  // reference would be freed with the frame and the native would return a dead handle.
  util::java::ThrowingJniHelper helper(env, agent::kInternalError);
  return helper.NewStringUTF(text.c_str()).release();
}

JNIEXPORT jint JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_exportHeapzWithFeatures(
    JNIEnv* env, jclass, jlong features, jobject stream) {
  JavaOutputStream out(env);
  // The stream comes first here: an unusable stream answers 4 even when heap profiles are off, and
  // 1 is given only for a usable one.
  if (!out.Initialize(stream)) return agent::kStreamFailed;
  PersistentData* data = PersistentData::GetData();
  if (!agent::HeapzEnabled(data)) return agent::kFeatureOff;
  return data->heapz_monitor()->DumpInfo(features, &out, env);
}

JNIEXPORT jint JNICALL
Java_com_vornel_monitoring_runtime_AgentBridge_exportGarbageHeapzWithFeatures(JNIEnv* env, jclass,
                                                                             jlong features,
                                                                             jobject stream) {
  JavaOutputStream out(env);
  if (!out.Initialize(stream)) return agent::kStreamFailed;
  PersistentData* data = PersistentData::GetData();
  if (!agent::HeapzEnabled(data)) return agent::kFeatureOff;
  // The garbage dump takes the stream first and the features second, the reverse of DumpInfo in
  // the native above, so the two calls cannot be copied from one another.
  return data->heapz_monitor()->DumpInfoGarbage(&out, features, env);
}

JNIEXPORT jint JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_exportMmapzImpl(
    JNIEnv* env, jclass, jobject stream) {
  // A switched-off option answers 4 here, as do a bad stream, a failed collection and a failed
  // write. Java can tell success from failure by this status, but not one cause from another.
  if (DataWith(&PersistentData::mmapz_) == nullptr) return agent::kStreamFailed;
  JavaOutputStream out(env);
  if (!out.Initialize(stream)) return agent::kStreamFailed;
  core::StatusOr<std::unique_ptr<vurevured::profiles::Profile>> profile =
      vurevured::profiles::CollectMmapProto();
  if (!profile.ok()) return agent::kStreamFailed;
  // The first * takes the value out of the StatusOr, which is allowed only after the ok() test
  // above, and the second follows the unique_ptr to the profile.
  return JvmProfileProtoBuilder::WriteProfileProto(**profile, &out) ? agent::kDumpWritten
                                                                     : agent::kStreamFailed;
}

JNIEXPORT jboolean JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_hasCachedHeapStackTraces(
    JNIEnv*, jclass) {
  // This looks at the JVM library alone, not at the agent's options: true means that the JVM
  // exports the function, not that heap profiles are switched on.
  return agent::JvmHas<agent::kCachedHeapStackTraces>() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_hasFrequentGarbageHeapz(
    JNIEnv*, jclass) {
  return agent::JvmHas<agent::kFrequentGarbageTraces>() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_startNativeHeapProfiling(
    JNIEnv*, jclass, jboolean keep_freed_contexts) {
  PersistentData* data = DataWith(&PersistentData::native_heapz_);
  if (data == nullptr) return;
  // The monitor pointer is read once and tested apart from the option, since native heap profiles
  // may be switched off between the two reads. In either case the call does nothing and tells the
  // caller nothing.
  if (NativeHeapzMonitor* native = data->heapz_monitor()->native_heapz_monitor()) {
    native->StartProfiling(keep_freed_contexts);
  }
}

JNIEXPORT jint JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_exportNativeHeapzFormatImpl(
    JNIEnv* env, jclass, jobject stream) {
  JavaOutputStream out(env);
  if (!out.Initialize(stream)) return agent::kStreamFailed;
  PersistentData* data = DataWith(&PersistentData::native_heapz_);
  // This follows the stream check, so an unusable stream answers 4 even with the option off.
  if (data == nullptr) return agent::kFeatureOff;
  NativeHeapzMonitor* native = data->heapz_monitor()->native_heapz_monitor();
  // Native heap profiles were switched off since the check (the monitor was replaced).
  if (native == nullptr) return agent::kFeatureOff;
  return native->DumpProfile(data->jvmti_, env, &out);
}

JNIEXPORT jobject JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_getNativeHeapStatisticsImpl(
    JNIEnv* env, jclass) {
  util::java::ThrowingJniHelper helper(env, agent::kInternalError);
  util::java::ScopedLocalRef<jclass> klass =
      helper.FindClass("com/vornel/monitoring/runtime/NativeHeapStatistics");
  if (helper.failed()) return nullptr;
  // The signature must match the Java factory exactly: four longs in, the statistics object out.
  // The class and the method are resolved before any usage is collected, so a mismatch fails
  // before that work is done.
  jmethodID create = helper.GetStaticMethodID(
      klass.get(), "create", "(JJJJ)Lcom/vornel/monitoring/runtime/NativeHeapStatistics;");
  if (helper.failed()) return nullptr;
  // With the option off or no native monitor, the Java object is still built, from this value as
  // constructed, so a null result means failure and not a switched-off feature.
  NativeHeapUsage usage;
  if (PersistentData* data = DataWith(&PersistentData::native_heapz_)) {
    if (NativeHeapzMonitor* native = data->heapz_monitor()->native_heapz_monitor()) {
      usage = native->CollectUsage();
    }
  }
  // Truncated to unsigned 64 bits, passed on as Java longs.
  auto as_long = [](double value) { return static_cast<jlong>(static_cast<uint64_t>(value)); };
  // The order is fixed by the Java factory: weights before bytes, allocated before freed. The
  // conversion drops the fraction, so 1536.9 becomes 1536, and a value of 2^63 or more reaches
  // Java as a negative long.
  return helper
      .CallStaticObjectMethod(klass.get(), create, as_long(usage.alloc_weight),
                              as_long(usage.free_weight), as_long(usage.alloc_bytes),
                              as_long(usage.free_bytes))
      .release();
}

JNIEXPORT jobject JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_getProfileStatisticsImpl(
    JNIEnv* env, jclass) {
  util::java::ThrowingJniHelper helper(env, agent::kInternalError);
  util::java::ScopedLocalRef<jclass> klass =
      helper.FindClass("com/vornel/monitoring/runtime/ProfileStatistics");
  if (helper.failed()) return nullptr;
  jmethodID constructor = helper.GetMethodID(klass.get(), "<init>", "(JJ)V");
  if (helper.failed()) return nullptr;
  jmethodID add_error = helper.GetMethodID(klass.get(), "addError", "(ILjava/lang/String;)V");
  if (helper.failed()) return nullptr;
  PersistentData* data = DataWith(&PersistentData::profilez_);
  if (data == nullptr) {
    // A switched-off profiler answers with an object holding two zeros and no errors, so null is
    // left to mean a failure.
    return helper.NewObject(klass.get(), constructor, jlong{0}, jlong{0}).release();
  }
  vurevured_java_agent::ProfileMonitor* monitor = data->profile_monitor_;
  // The count starts from the monitor's filled() and adds the activity counters when those are
  // enabled: 100 filled with counters of 3 and 4 gives 107. The sum is 32-bit unsigned, so it
  // would wrap past 2^32 - 1 before it is widened for Java.
  uint32_t collected = monitor->filled();
  vurevured_java_agent::JVMActivity& activity = monitor->activity();
  if (activity.enabled_) {
    for (size_t i = 0; i < activity.count_; ++i) {
      // The counters are loaded one after another, so if they move meanwhile, the sum is not the
      // state of one single instant.
      collected += static_cast<uint32_t>(activity.counters_[i].load());
    }
  }
  // The constructor takes two longs, so swapping the arguments would still compile and run: total
  // ticks go first, the collected count second.
  util::java::ScopedLocalRef<jobject> statistics = helper.NewObject(
      klass.get(), constructor, static_cast<jlong>(monitor->total_ticks()),
      static_cast<jlong>(collected));
  if (helper.failed()) return nullptr;
  for (const auto& [text, number] : monitor->GetProfilerErrors()) {
    jstring name = env->NewStringUTF(text.c_str());
    // A failed string leaves an OutOfMemoryError pending, and no Java method may be called with
    // one pending. It is cleared and the error is still added, with its number and a null text.
    if (name == nullptr) env->ExceptionClear();
    helper.CallVoidMethod(statistics.get(), add_error, static_cast<jint>(number), name);
    // Deleted in each round, so that a long list of errors does not pile up local references in
    // the native's frame. An exception thrown by addError ends the loop with null.
    if (name != nullptr) env->DeleteLocalRef(name);
    if (helper.failed()) return nullptr;
  }
  return statistics.release();
}

JNIEXPORT jstring JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_getLinkerBuildIDs0(
    JNIEnv* env, jclass) {
  std::vector<util_os_core::ImageInfo> images;
  util_os_core::GetImageInfo(&images);
  char argv0[4096];
  int32_t argv0_length = 0;
  AgentHelperFunctions::GetArgv0(argv0, sizeof(argv0), &argv0_length);
  std::string text;
  // Builds "path:id" entries joined by semicolons: images "/a" with id 12 and "/b" with id 34 give
  // "/a:12;/b:34". The separator goes before every entry but the first, so none trails, and no
  // images give an empty string.
  for (size_t i = 0; i < images.size(); ++i) {
    if (i > 0) text += ';';
    // The program's argv[0] replaces the path only when there is one; otherwise the entry keeps
    // the literal UNKNOWN, so a path always stands before the colon.
    const bool unknown = images[i].path == "UNKNOWN" && argv0[0] != '\0';
    text += unknown ? std::string(argv0) : images[i].path;
    text += ':';
    text += images[i].build_id;
  }
  util::java::ThrowingJniHelper helper(env, agent::kInternalError);
  return helper.NewStringUTF(text.c_str()).release();
}

JNIEXPORT jboolean JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_hasGcEventMetricPush(
    JNIEnv*, jclass) {
  // Both conditions are needed: the option must be on and the JVM must export the function. With
  // the option off the JVM library is not searched.
  if (DataWith(&PersistentData::event_metric_fetch_) == nullptr) return JNI_FALSE;
  return agent::JvmHas<agent::kGcEventMetricPush>() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jobjectArray JNICALL Java_com_vornel_monitoring_runtime_AgentBridge_waitForEvents(
    JNIEnv* env, jclass, jlong timeout_millis) {
  if (PersistentData* data = DataWith(&PersistentData::event_metric_fetch_)) {
    // The queues are set up on the first wait rather than at agent start, and this must come
    // before WaitForEvents on the same state.
    data->LazilyInitializeEventQueues();
    return data->event_transfer_.WaitForEvents(env, timeout_millis);
  }
  // With the option off, an empty Object array is returned at once, without waiting for the
  // timeout. A Java loop around this call gets no pause from it then.
  util::java::ThrowingJniHelper helper(env, agent::kInternalError);
  util::java::ScopedLocalRef<jclass> object_class = helper.FindClass("java/lang/Object");
  if (helper.failed()) return nullptr;
  return helper.NewObjectArray(0, object_class.get(), nullptr).release();
}

// ---- allocation/AllocationInspector ----

JNIEXPORT void JNICALL
Java_com_vornel_monitoring_runtime_allocation_AllocationInspector_addNativeInstrumentation0(
    JNIEnv* env, jclass klass, jstring library, jstring function) {
  agent::AdjustWithJvmFunction(env, klass, library, function,
                               "VornelAddAllocationInstrumentation", true);
}

JNIEXPORT void JNICALL
Java_com_vornel_monitoring_runtime_allocation_AllocationInspector_removeNativeInstrumentation0(
    JNIEnv* env, jclass klass, jstring library, jstring function) {
  // The mirror of the adding native: the same library and function names, but the JVM's removing
  // function, and false for `keeps_function`.
  agent::AdjustWithJvmFunction(env, klass, library, function,
                               "VornelRemoveAllocationInstrumentation", false);
}

JNIEXPORT void JNICALL
Java_com_vornel_monitoring_runtime_allocation_AllocationInspector_addNativeSampler0(
    JNIEnv* env, jclass klass, jstring library, jstring function) {
  // Goes through the same JVM function with the same flag as addNativeInstrumentation0, so the two
  // differ only in their Java names.
  agent::AdjustWithJvmFunction(env, klass, library, function,
                               "VornelAddAllocationInstrumentation", true);
}

JNIEXPORT void JNICALL
Java_com_vornel_monitoring_runtime_allocation_AllocationInspector_addSamplingNativeInstrumentation0(
    JNIEnv* env, jclass klass, jstring library, jstring function) {
  // With TLAB sampling the callback goes to the agent's own HeapMonitor, and the JVM need not
  // export any instrumentation function. In the other modes the JVM's sampling function is used,
  // and a JVM without it raises UnsatisfiedLinkError.
  if (agent::HeapzIsTlab()) {
    void* handle = agent::GetLibraryHandle(env, library);
    if (handle == nullptr) return;
    auto callback = agent::GetAddressOfFunction<agent::AllocationCallback>(env, function, handle);
    if (callback != nullptr) {
      vornel::javaprofiler::HeapMonitor::AddAllocationInstrumentation(callback);
    } else if (!env->ExceptionCheck()) {
      // Thrown only when the lookup left no exception of its own, so that an earlier, more exact
      // error is not replaced.
      agent::ThrowJavaException(env, agent::kUnsatisfiedLinkError,
                                "Supplied allocation instrumentation not found.");
    }
    dlclose(handle);
    return;
  }
  agent::AdjustWithJvmFunction(env, klass, library, function,
                               "VornelAddSamplingAllocationInstrumentation", true);
}

JNIEXPORT void JNICALL
Java_com_vornel_monitoring_runtime_allocation_AllocationInspector_addGarbageCollectionInstrumentation0(
    JNIEnv* env, jclass, jstring library, jstring function) {
  // The library of the first call is kept for the process; a failed first open ends every call.
  static void* const handle = agent::GetLibraryHandle(env, library);
  if (handle == nullptr) return;
  // Unlike the library, the function is looked up on every call, so later calls can add other
  // callbacks, but only from the library that the first call opened.
  auto callback = agent::GetAddressOfFunction<agent::AllocationCallback>(env, function, handle);
  if (callback == nullptr) return;
  // Concurrent first calls may each do the lookup and store the same address, which does no harm.
  // A missing function leaves null here, so the next call looks again.
  static std::atomic<agent::AllocationOperation> add_garbage{nullptr};
  if (add_garbage.load() == nullptr) {
    add_garbage = AgentHelperFunctions::GetJvmFunction<agent::AllocationOperation>(
        "VornelAddGarbageInstrumentation");
  }
  if (add_garbage.load() == nullptr) {
    agent::ThrowJavaException(env, agent::kUnsatisfiedLinkError, agent::kNoInstrumentation);
    return;
  }
  add_garbage.load()(callback);
}

JNIEXPORT void JNICALL
Java_com_vornel_monitoring_runtime_allocation_AllocationInspector_addGarbageCollectionInstrumentationForTLAB0(
    JNIEnv* env, jclass, jstring library, jstring function) {
  // Comes before the static below, so a call made without TLAB sampling neither opens a library
  // nor fixes which one later calls will use.
  if (!agent::HeapzIsTlab()) return;
  // Opened once, by the first call that gets this far. It is separate from the handle in the
  // native above, so the two may keep different libraries.
  static void* const handle = agent::GetLibraryHandle(env, library);
  if (handle == nullptr) return;
  auto callback = agent::GetAddressOfFunction<agent::AllocationCallback>(env, function, handle);
  if (callback != nullptr) vornel::javaprofiler::HeapMonitor::AddGarbageInstrumentation(callback);
}

// ---- instrumentation/LockInstrumenter ----

JNIEXPORT void JNICALL
Java_com_vornel_monitoring_runtime_instrumentation_LockInstrumenter_onMonitorContendedEnter(
    JNIEnv*, jclass) {
  // The two hooks bracket one contended wait: a start here, an end in the next native. Each reads
  // the option for itself, so if it changed in between, the monitor would see one half without the
  // other.
  if (PersistentData* data = DataWith(&PersistentData::contentionz_)) {
    data->contentionz_monitor_->PotentialSampleStart(nullptr);
  }
}

JNIEXPORT void JNICALL
Java_com_vornel_monitoring_runtime_instrumentation_LockInstrumenter_onMonitorContendedEntered(
    JNIEnv* env, jclass) {
  if (PersistentData* data = DataWith(&PersistentData::contentionz_)) {
    data->contentionz_monitor_->PotentialSampleEnd(env, nullptr);
  }
}

// ---- management/NativeHelper ----

JNIEXPORT jobject JNICALL Java_com_vornel_monitoring_runtime_management_NativeHelper_getGcData0(
    JNIEnv* env, jclass, jint cycle) {
  vurevured_java_agent::GcExporter exporter(env);
  // The exporter answers in both cases, so Java gets its result from GetEmptyDetails when the
  // option is off and needs no null case for that.
  if (DataWith(&PersistentData::gcz_) != nullptr) return exporter.GetFullDetails(cycle);
  return exporter.GetEmptyDetails();
}

JNIEXPORT jobject JNICALL Java_com_vornel_monitoring_runtime_management_NativeHelper_getGcJfrData0(
    JNIEnv* env, jclass) {
  return vurevured_java_agent::GcExporter(env).GetJfrEventBuffer();
}

JNIEXPORT jobject JNICALL
Java_com_vornel_monitoring_runtime_management_NativeHelper_getInternedStrings0(JNIEnv* env,
                                                                             jclass klass) {
  using ExportFn = jobject (*)(JNIEnv*, jclass);
  static std::atomic<ExportFn> export_fn{nullptr};
  // The address is cached only once it is found; while it is null, every call searches the JVM
  // library again. A JVM without the function makes this native return null.
  if (export_fn.load() == nullptr) {
    export_fn = AgentHelperFunctions::GetJvmFunction<ExportFn>("JVM_VornelExportInternedStrings");
  }
  // The exported function has the shape of a static native, so it gets this native's environment
  // and class, and its result is returned as it is.
  return export_fn.load() == nullptr ? nullptr : export_fn.load()(env, klass);
}

JNIEXPORT jlongArray JNICALL
Java_com_vornel_monitoring_runtime_management_NativeHelper_getHistogram0(JNIEnv* env,
                                                                       jclass klass) {
  using ExportFn = jlongArray (*)(JNIEnv*, jclass);
  static std::atomic<ExportFn> export_fn{nullptr};
  if (DataWith(&PersistentData::gcz_) != nullptr) {
    if (export_fn.load() == nullptr) {
      export_fn = AgentHelperFunctions::GetJvmFunction<ExportFn>("JVM_ExportGCCounts");
    }
    if (export_fn.load() != nullptr) return export_fn.load()(env, klass);
  }
  // Reached when the option is off as well as when the JVM lacks the function; the caller gets an
  // array of length 0 in both cases. The native after this one answers null when the option is
  // off.
  return env->NewLongArray(0);
}

JNIEXPORT jobject JNICALL
Java_com_vornel_monitoring_runtime_management_NativeHelper_getLastOccurrences0(JNIEnv* env,
                                                                            jclass) {
  if (DataWith(&PersistentData::gcz_) == nullptr) return nullptr;
  return vurevured_java_agent::GcExporter(env).GetLastOccurrences();
}

JNIEXPORT jlong JNICALL Java_com_vornel_monitoring_runtime_management_NativeHelper_getObjectSize0(
    JNIEnv*, jclass, jobject object) {
  PersistentData* data = PersistentData::GetData();
  // A null object counts as size 0 and is not passed to JVMTI, which would answer it with an error
  // and so raise an exception below.
  if (object == nullptr || data == nullptr) return 0;
  jlong size = 0;
  const jvmtiError error = data->jvmti_->GetObjectSize(object, &size);
  if (error != JVMTI_ERROR_NONE) {
    util::java::ThrowingJvmtiHelper helper(data->jvmti_, agent::kInternalError);
    helper.JvmtiFail("GetObjectSize", error);
    // The JVM ignores a native's return value while an exception is pending, so this 0 is not seen
    // as a size.
    return 0;
  }
  return size;
}

JNIEXPORT jobjectArray JNICALL
Java_com_vornel_monitoring_runtime_management_NativeHelper_getLoadedClasses0(JNIEnv* env, jclass) {
  return agent::LoadedClasses(
      env, [](jvmtiEnv*, util::java::JvmtiHelper*, jclass) { return true; });
}

JNIEXPORT jobjectArray JNICALL
Java_com_vornel_monitoring_runtime_management_NativeHelper_getInitializedClasses0(JNIEnv* env,
                                                                                jclass) {
  return agent::LoadedClasses(
      env, [](jvmtiEnv* jvmti, util::java::JvmtiHelper* helper, jclass klass) {
        jint status = 0;
        const jvmtiError error = jvmti->GetClassStatus(klass, &status);
        // A class whose status cannot be read is reported through the helper and left out of the
        // array, while the scan goes on with the next class.
        if (error != JVMTI_ERROR_NONE) {
          helper->JvmtiFail("GetClassStatus", error, klass);
          return false;
        }
        // A verified, prepared and initialized class has status 1 + 2 + 4 = 7 and is kept. One
        // merely verified and prepared (3) is dropped, as is one whose initialization failed (8
        // set). Array classes (16) and primitive ones (32) lack the 4 and are dropped too.
        return (status & agent::kClassInitialized) != 0 && (status & agent::kClassError) == 0;
      });
}

// ---- periodic/NativeHelper ----

JNIEXPORT void JNICALL Java_com_vornel_monitoring_runtime_periodic_NativeHelper_doSigQuits0(
    JNIEnv*, jclass, jint period_seconds) {
  SigQuitHelper::Start(period_seconds);
}

JNIEXPORT void JNICALL Java_com_vornel_monitoring_runtime_periodic_NativeHelper_stopSigQuits0(
    JNIEnv*, jclass) {
  SigQuitHelper::Stop();
}

// ---- hooks/CppHelper ----

JNIEXPORT jboolean JNICALL Java_com_vornel_monitoring_runtime_hooks_CppHelper_isPcMalloc0(JNIEnv*,
                                                                                       jclass) {
  // The address can be null only where the function is a weak symbol that the program did not
  // link. The test must come before the call, which would otherwise jump to address 0.
  if (&pcmalloc::MallocExtension::GetNumericProperty == nullptr) return JNI_FALSE;
  // Only the presence of the property matters, not its value: a slack of 0 bytes still answers
  // true.
  return pcmalloc::MallocExtension::GetNumericProperty("pcmalloc.slack_bytes").has_value()
             ? JNI_TRUE
             : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_vornel_monitoring_runtime_hooks_CppHelper_getCppMallocz(
    JNIEnv* env, jclass, jobject stream) {
  JavaOutputStream out(env);
  if (!out.Initialize(stream)) return;
  // The statistics are rendered into one string and written in one go. No agent option is read
  // here, so this works without an agent state as long as the stream is usable.
  out.Write(pcmalloc::MallocExtension::GetStats());
}

// Referenced by the link interface, so that every program with the agent carries the natives.
__attribute__((used)) void VornelJavaAgentNativesLinked() {}

}  // extern "C"
