/*
 * Answers heap and garbage profile requests by collecting samples, turning them into a profile
 * proto and writing that to the stream. The jvm kind calls functions looked up in the JVM library,
 * so InitFunctions must run before its first request; it converts the raw records itself and then
 * releases them. The tlab kind gets finished profiles from HeapMonitor. Both end in the shared
 * Write, which turns the result of writing into an answer code.
 */
#include "vurevured/java/agent/heapz_monitor.h"

#include <utility>

#include "core/log/log.h"
#include "javaprofiler/heap_monitor.h"
#include "util/java/jvmti_helper.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/jvm_profile_proto_builder.h"
#include "vurevured/java/agent/persistent_data.h"

namespace vurevured_java_agent {

using vornel::javaprofiler::HeapMonitor;
using vornel::javaprofiler::ProfileStackTrace;

// These start as null, so a request made before InitFunctions finds no function to call and does
// not jump through an unset pointer.
StartHeapSamplingFn HeapzJvmFunctions::start_heap_sampling_ = nullptr;
HeapzJvmFunctions::GetTracesFn HeapzJvmFunctions::get_recent_garbage_traces_ = nullptr;
HeapzJvmFunctions::GetTracesFn HeapzJvmFunctions::get_frequent_garbage_traces_ = nullptr;
HeapzJvmFunctions::GetTracesFn HeapzJvmFunctions::get_heap_stack_traces_ = nullptr;
HeapzJvmFunctions::GetTracesFn HeapzJvmFunctions::get_cached_heap_stack_traces_ = nullptr;
HeapzJvmFunctions::FreeFn HeapzJvmFunctions::free_ = nullptr;

void HeapzJvmFunctions::InitFunctions() {
  start_heap_sampling_ =
      AgentHelperFunctions::GetJvmFunction<StartHeapSamplingFn>("VornelStartHeapSampling");
  get_recent_garbage_traces_ =
      AgentHelperFunctions::GetJvmFunction<GetTracesFn>("VornelGetRecentGarbageTraces");
  get_frequent_garbage_traces_ =
      AgentHelperFunctions::GetJvmFunction<GetTracesFn>("VornelGetFrequentGarbageTraces");
  get_heap_stack_traces_ =
      AgentHelperFunctions::GetJvmFunction<GetTracesFn>("VornelGetHeapStackTraces");
  get_cached_heap_stack_traces_ =
      AgentHelperFunctions::GetJvmFunction<GetTracesFn>("VornelGetCachedHeapStackTraces");
  free_ = AgentHelperFunctions::GetJvmFunction<FreeFn>("VornelFree");
}

// Profiling is stopped while the native monitor still exists; the unique_ptr destroys it only
// after this body.
HeapzMonitor::~HeapzMonitor() {
  if (native_heapz_monitor_ != nullptr) native_heapz_monitor_->StopProfiling();
}

int32_t HeapzMonitor::Write(const vurevured::profiles::Profile& profile, OutputStream* stream) {
  return JvmProfileProtoBuilder::WriteProfileProto(profile, stream) ? kWritten : kNotWritten;
}

// ---- jvm kind ----

JvmHeapzMonitor::Traces JvmHeapzMonitor::GetStackTraces(int64_t features,
                                                        OutputStream* /*stream*/) {
  // The defaults, null data and a count of 0, are what the caller gets when the collection fails
  // or the library lacks the function. WriteTraces then builds a profile from no traces and
  // releases nothing.
  Traces traces;
  traces.release = HeapzJvmFunctions::free_;
  HeapzJvmFunctions::GetTracesFn get = nullptr;
  // Cached traces need no collection, so this path never touches JVMTI.
  if ((features & kNoForcedGc) != 0) {
    get = HeapzJvmFunctions::get_cached_heap_stack_traces_;
  } else {
    util::java::LoggingJvmtiHelper helper(jvmti_, core::LogSeverity::kError);
    const jvmtiError error = jvmti_->ForceGarbageCollection();
    if (error != JVMTI_ERROR_NONE) {
      helper.JvmtiFail("ForceGarbageCollection", error);
      LOG(ERROR) << "Failed to force a garbage collection";
      return traces;
    }
    get = HeapzJvmFunctions::get_heap_stack_traces_;
  }
  if (get != nullptr) get(&traces.data, &traces.count);
  return traces;
}

// The results borrow the trace pointers of the input array, so that array must not be released
// until the profile has been built from them.
std::unique_ptr<ProfileStackTrace[]> JvmHeapzMonitor::TransformToProtoTraces(
    StackTraceData* traces, int count) {
  auto out = std::make_unique<ProfileStackTrace[]>(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int32_t size = traces[i].size;
    // A record of size 0 is only logged; it still becomes a trace with value 0, which keeps output
    // index i matched to input index i.
    if (size == 0) {
      LOG(WARNING) << "Heap monitoring encountered an unexpected allocation of size 0 in a "
                      "profile";
    }
    out[i].trace_and_labels.trace = traces[i].trace;
    out[i].metric_value = size;
    out[i].trace_and_labels.AddLabel("bytes", size, "bytes");
  }
  return out;
}

std::unique_ptr<vurevured::profiles::Profile> JvmHeapzMonitor::CreateProfileProto(
    JNIEnv* env, StackTraceData* traces, int count) {
  const PersistentData* data = PersistentData::GetData();
  // The rate falls back to 0 when there is no persistent data.
  const int32_t rate = data != nullptr ? data->GetHeapzSamplingRate() : 0;
  std::unique_ptr<JvmProfileProtoBuilder::Builder> builder =
      JvmProfileProtoBuilder::ForHeap(env, jvmti_, rate);
  std::unique_ptr<ProfileStackTrace[]> proto_traces = TransformToProtoTraces(traces, count);
  builder->AddTraces(proto_traces.get(), count);
  return builder->CreateProto();
}

int32_t JvmHeapzMonitor::WriteTraces(const Traces& traces, OutputStream* stream, JNIEnv* env) {
  std::unique_ptr<vurevured::profiles::Profile> profile =
      CreateProfileProto(env, traces.data, traces.count);
  const int32_t status = Write(*profile, stream);
  // Release comes after building and writing, since the profile is made from traces inside this
  // array. It happens whether or not the write succeeded.
  if (traces.data != nullptr && traces.release != nullptr) traces.release(traces.data);
  return status;
}

int32_t JvmHeapzMonitor::DumpInfo(int64_t features, OutputStream* stream, JNIEnv* env) {
  // Peak requests are refused before GetStackTraces, so they do not cost a forced collection.
  if ((features & kPeak) != 0) return kNotSupported;
  return WriteTraces(GetStackTraces(features, stream), stream, env);
}

int32_t JvmHeapzMonitor::DumpInfoGarbage(OutputStream* stream, int64_t features, JNIEnv* env) {
  HeapzJvmFunctions::GetTracesFn get = HeapzJvmFunctions::get_frequent_garbage_traces_;
  // Frequent garbage is the default, and recent garbage serves when it is asked for or when the
  // frequent function is absent. Features of 0 pick frequent if present, while 0x02 picks recent.
  // No collection is forced here, so kNoForcedGc has no effect.
  if (get == nullptr || (features & kRecentGarbage) != 0) {
    get = HeapzJvmFunctions::get_recent_garbage_traces_;
  }
  Traces traces;
  traces.release = HeapzJvmFunctions::free_;
  if (get != nullptr) get(&traces.data, &traces.count);
  return WriteTraces(traces, stream, env);
}

// ---- tlab kind ----

int32_t JvmTlabHeapzMonitor::DumpInfo(int64_t features, OutputStream* stream, JNIEnv* env) {
  // The two bits are independent: 0 gives the live profile with a collection requested, and 0x30
  // gives the peak profile without one.
  const bool force_gc = (features & kNoForcedGc) == 0;
  std::unique_ptr<vurevured::profiles::Profile> profile =
      (features & kPeak) != 0 ? HeapMonitor::GetPeakHeapProfiles(env, force_gc)
                              : HeapMonitor::GetHeapProfiles(env, force_gc);
  return Write(*profile, stream);
}

int32_t JvmTlabHeapzMonitor::DumpInfoGarbage(OutputStream* stream, int64_t features,
                                             JNIEnv* env) {
  // Only kNoForcedGc is read here; the recent-garbage and peak bits change nothing for this kind.
  return Write(*HeapMonitor::GetGarbageHeapProfiles(env, (features & kNoForcedGc) == 0), stream);
}

// The call is static and not tied to this object, so it acts on the sampler shared by every
// monitor of this kind.
void JvmTlabHeapzMonitor::Disable() { HeapMonitor::Disable(); }

}  // namespace vurevured_java_agent
