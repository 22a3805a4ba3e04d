/*
 * Thin C entry points that look up the agent state and forward to the part of it that does the
 * work: profile monitor, profile handler, GC event queue, stack trace code or out-of-memory
 * handler. The state is fetched anew on each call that needs it, so calls made before it exists
 * are harmless no-ops and later ones take effect. Deleting, hashing and comparing traces work
 * without the state.
 */
#include "vurevured/java/agent/exported_functions.h"

#include <dlfcn.h>

#include "util/java/jni_helper.h"
#include "vurevured/java/agent/native_library.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/stack_trace_converters.h"

using vurevured_java_agent::JStackTrace;
using vurevured_java_agent::OOMHandler;
using vurevured_java_agent::PersistentData;
using vurevured_java_agent::ProfileMonitor;

namespace {

// The CPU profiler while profilez is on, else null.
ProfileMonitor* CpuProfiler() {
  PersistentData* data = PersistentData::GetData();
  // Null stands for both a missing state and profilez being off, so the callers need a single
  // test.
  return data != nullptr && data->profilez_ ? data->profile_monitor_ : nullptr;
}

// Finds the callback and hands it to `change`; false when the state, the library or the function
// is missing. A library whose function was added stays open while the process runs.
bool ChangeOOMCallbacks(JNIEnv* env, jstring library, jstring function,
                        bool (OOMHandler::*change)(OOMHandler::Callback), bool keeps_function) {
  PersistentData* data = PersistentData::GetData();
  if (data == nullptr) return false;
  // From here on the handle must be closed on each way out, unless an added callback keeps it.
  void* handle = vurevured_java_agent::GetLibraryHandle(env, library);
  if (handle == nullptr) return false;
  auto callback = vurevured_java_agent::GetAddressOfFunction<OOMHandler::Callback>(env, function,
                                                                                  handle);
  // The handler knows a callback by its address, so removing one has to open the library and
  // resolve the name just as adding does.
  const bool changed = callback != nullptr && (data->oom_handler_.*change)(callback);
  // After a successful add the handle stays open, because unloading the library would leave the
  // handler with a pointer to unmapped code. A removal gives back only the reference it took
  // itself, not the one the add kept.
  if (!(changed && keeps_function)) dlclose(handle);
  return changed;
}

}  // namespace

extern "C" {

JNIEXPORT bool VornelStartProfilerWithOptions(int rate, int duration,
                                              vurevured_java_agent::ProfilerOptions* options) {
  ProfileMonitor* monitor = CpuProfiler();
  return monitor != nullptr && monitor->Start(rate, duration, options);
}

JNIEXPORT bool VornelInitializeProfilerWithOptions(
    int rate, int duration, vurevured_java_agent::ProfilerOptions* options) {
  ProfileMonitor* monitor = CpuProfiler();
  return monitor != nullptr && monitor->Initialize(rate, duration, options);
}

JNIEXPORT void VornelStopProfiler() {
  if (ProfileMonitor* monitor = CpuProfiler(); monitor != nullptr) monitor->Stop();
}

JNIEXPORT void VornelClearSampleProfiles() {
  if (ProfileMonitor* monitor = CpuProfiler(); monitor != nullptr) monitor->DestroyStacks();
}

JNIEXPORT void VornelPrintProfilerResults(JNIEnv* env, jlong unused, jobject stream) {
  vurevured_java_agent::JavaOutputStream out(env);
  // Checked before the profiler, so an unsuitable stream leaves its exception even with profilez
  // off.
  if (!out.Initialize(stream)) return;
  if (ProfileMonitor* monitor = CpuProfiler(); monitor != nullptr) {
    // In spite of its name, `unused` is passed on to the monitor.
    monitor->StacksAsStream(env, unused, &out);
  }
}

JNIEXPORT void VornelGetProtoProfile(IOBuffer* buffer, vurevured_java_agent::TraceCountMap* counts,
                                     vurevured_java_agent::TraceLabelMap* labels) {
  ProfileMonitor* monitor = CpuProfiler();
  if (monitor == nullptr) return;
  // The C signature has no JNIEnv, so the calling thread's own is looked up.
  monitor->GetProtoProfile(util::java::JniHelper::GetThreadLocalJniEnv(true), buffer, counts,
                           labels);
}

JNIEXPORT vurevured_java_agent::ProfileHandlerToken* VornelProfileRegisterCallback(
    vurevured_java_agent::ProfileCallback callback, void* callback_arg, int frequency) {
  PersistentData* data = PersistentData::GetData();
  if (data == nullptr) return nullptr;
  return data->profile_handler_->RegisterCallback(callback, callback_arg, frequency, nullptr);
}

JNIEXPORT void VornelProfileUnregisterCallback(vurevured_java_agent::ProfileHandlerToken* token) {
  PersistentData* data = PersistentData::GetData();
  // `token` is the one VornelProfileRegisterCallback returned.
  if (data != nullptr) data->profile_handler_->UnregisterCallback(token);
}

JNIEXPORT void VornelSendGcEvent(int kind, void* data) {
  PersistentData* state = PersistentData::GetData();
  // With `event_metric_fetch_` off the event is dropped even if a queue exists.
  if (state == nullptr || !state->event_metric_fetch_) return;
  // Until Java first waits for events there is no queue, and the event is dropped.
  vurevured_java_agent::GcEventQueue* queue = state->gc_event_queue();
  // The pointer travels as a plain number: 0x1234 reaches Java as the long 0x1234.
  if (queue != nullptr) queue->Add(kind, reinterpret_cast<uintptr_t>(data));
}

JNIEXPORT JStackTrace* VornelGrabStackTrace(int depth) {
  PersistentData* data = PersistentData::GetData();
  // The flag is the only difference between the two grabs: true leaves the leading native frames
  // out, false keeps them.
  return data == nullptr ? nullptr : data->GrabStackTrace(depth, true);
}

JNIEXPORT JStackTrace* VornelGrabStackTraceWithTopNativeFrames(int depth) {
  PersistentData* data = PersistentData::GetData();
  return data == nullptr ? nullptr : data->GrabStackTrace(depth, false);
}

JNIEXPORT jobjectArray VornelResolveStackTrace(JNIEnv* env, JStackTrace* trace) {
  PersistentData* data = PersistentData::GetData();
  return data == nullptr ? nullptr : data->ResolveStackTrace(env, trace);
}

JNIEXPORT jobjectArray VornelResolveAgct(JNIEnv* env,
                                         vornel::javaprofiler::JVMPI_CallTrace* trace) {
  PersistentData* data = PersistentData::GetData();
  if (data == nullptr) return nullptr;
  // Start frame 0 converts the trace from its top. The converted copy is owned here and freed on
  // return, after the Java array has been made from it.
  std::unique_ptr<JStackTrace> converted(vurevured_java_agent::stack_converters::
                                             MakeStackTraceFromASGCT(data->jvmti_, env, trace, 0,
                                                                     false, true));
  return data->ResolveStackTrace(env, converted.get());
}

JNIEXPORT void VornelDeleteStackTrace(JStackTrace* trace) {
  // Static, so a trace can be deleted even when there is no agent state.
  PersistentData::DeleteStackTrace(trace);
}

JNIEXPORT size_t VornelHashStackTrace(JStackTrace* trace) {
  return JStackTrace::PtrHashFcn(trace);
}

JNIEXPORT bool VornelEqStackTrace(JStackTrace* a, JStackTrace* b) {
  // The same pointer is equal to itself, and so are two nulls. A single null equals nothing, so
  // PtrEqualityFcn sees two distinct non-null traces.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return JStackTrace::PtrEqualityFcn(a, b);
}

JNIEXPORT bool VornelAddOOMCallback(JNIEnv* env, jstring library, jstring function) {
  return ChangeOOMCallbacks(env, library, function, &OOMHandler::AddOOMCallback, true);
}

JNIEXPORT bool VornelRemoveOOMCallback(JNIEnv* env, jstring library, jstring function) {
  return ChangeOOMCallbacks(env, library, function, &OOMHandler::RemoveOOMCallback, false);
}

}  // extern "C"
