// The heap profile monitor: the object through which the agent's natives and its on-exit dumps
// ask for a heap profile (live or peak) or a garbage profile and write it to an output stream.
// Its kind follows the heap profile option: "jvm" reads the samples the JVM library keeps itself
// through its extension functions (HeapzJvmFunctions), "tlab" reads the JVMTI heap sampler, and
// a disabled or unknown kind answers every request with 4 and writes nothing. Whatever its kind, a
// monitor may own the native heap profiler (NativeHeapzMonitor) when native heap profiles are on.
//
// A monitor keeps no mutable state of its own: dumps may run on several threads at once, limited
// only by what the JVM library and the heap sampler allow.
#ifndef VUREVURED_JAVA_AGENT_HEAPZ_MONITOR_H_
#define VUREVURED_JAVA_AGENT_HEAPZ_MONITOR_H_

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <memory>

#include "javaprofiler/call_trace.h"
#include "javaprofiler/profile_proto_builder.h"
#include "vurevured/java/agent/native_heapz_monitor.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/profiles/proto/profile.msg.h"

namespace vurevured_java_agent {

// One heap sample as the JVM library's heap functions return it, in arrays of 56-byte records.
// Only the trace (valid until the array is released) and the size are read here.
struct StackTraceData {
  vornel::javaprofiler::JVMPI_CallTrace* trace;
  int32_t size;
  unsigned char unread[44];
};
static_assert(sizeof(StackTraceData) == 56);

// bool VornelStartHeapSampling(int mean_bytes_between_samples).
using StartHeapSamplingFn = bool (*)(int);

// The JVM library's heap-sampling functions, each null when the library lacks it.
class HeapzJvmFunctions {
 public:
  // void F(StackTraceData** traces, int32_t* count): an array the caller releases with Free.
  using GetTracesFn = void (*)(StackTraceData**, int32_t*);
  using FreeFn = void (*)(StackTraceData*);

  // Looks the six functions up in the JVM library's handle; called once, at load.
  static void InitFunctions();

  static StartHeapSamplingFn start_heap_sampling_;       // VornelStartHeapSampling
  static GetTracesFn get_recent_garbage_traces_;         // VornelGetRecentGarbageTraces
  static GetTracesFn get_frequent_garbage_traces_;       // VornelGetFrequentGarbageTraces
  static GetTracesFn get_heap_stack_traces_;             // VornelGetHeapStackTraces
  static GetTracesFn get_cached_heap_stack_traces_;      // VornelGetCachedHeapStackTraces
  static FreeFn free_;                                   // VornelFree
};

class HeapzMonitor {
 public:
  // Bits of a request's `features` (the on-exit dumps pass 0).
  static constexpr int64_t kRecentGarbage = 0x02;  // jvm kind: recent, not frequent, garbage
  static constexpr int64_t kNoForcedGc = 0x10;     // no collection first (jvm: cached traces)
  static constexpr int64_t kPeak = 0x20;           // the peak instead of the live profile

  // Answers of DumpInfo and DumpInfoGarbage.
  static constexpr int32_t kWritten = 0;
  static constexpr int32_t kNotSupported = 2;
  static constexpr int32_t kNotWritten = 4;

  // With `native_heapz`, the monitor owns a native heap profiler.
  explicit HeapzMonitor(jvmtiEnv* jvmti, bool native_heapz = false)
      : jvmti_(jvmti),
        native_heapz_monitor_(native_heapz ? new NativeHeapzMonitor() : nullptr) {}
  HeapzMonitor(const HeapzMonitor&) = delete;
  HeapzMonitor& operator=(const HeapzMonitor&) = delete;
  // Stops native heap profiling first.
  virtual ~HeapzMonitor();

  // The native heap profiler, or null.
  NativeHeapzMonitor* native_heapz_monitor() const { return native_heapz_monitor_.get(); }

  // The heap profile (live, or peak with kPeak) written to `stream`.
  virtual int32_t DumpInfo(int64_t features, OutputStream* stream, JNIEnv* env) = 0;
  // The garbage profile written to `stream`.
  virtual int32_t DumpInfoGarbage(OutputStream* stream, int64_t features, JNIEnv* env) = 0;
  // Stops the sampling behind the monitor.
  virtual void Disable() {}

 protected:
  // Writes `profile`: kWritten, or kNotWritten when the write failed.
  static int32_t Write(const vurevured::profiles::Profile& profile, OutputStream* stream);

  jvmtiEnv* jvmti_;  // not owned
  std::unique_ptr<NativeHeapzMonitor> native_heapz_monitor_;
};

class JvmHeapzMonitor : public HeapzMonitor {
 public:
  // A trace array of the JVM library with its count and its release function.
  struct Traces {
    StackTraceData* data = nullptr;
    int32_t count = 0;
    HeapzJvmFunctions::FreeFn release = nullptr;
  };

  using HeapzMonitor::HeapzMonitor;

  int32_t DumpInfo(int64_t features, OutputStream* stream, JNIEnv* env) override;
  int32_t DumpInfoGarbage(OutputStream* stream, int64_t features, JNIEnv* env) override;

  // The live traces: cached ones with kNoForcedGc, else those after a forced collection (none
  // when it fails, logged).
  Traces GetStackTraces(int64_t features, OutputStream* stream);
  std::unique_ptr<vurevured::profiles::Profile> CreateProfileProto(JNIEnv* env,
                                                                   StackTraceData* traces,
                                                                   int count);
  // One profile trace per record, in array order, valued and labelled with its size.
  static std::unique_ptr<vornel::javaprofiler::ProfileStackTrace[]> TransformToProtoTraces(
      StackTraceData* traces, int count);

 private:
  // Builds, writes and releases; the write's answer.
  int32_t WriteTraces(const Traces& traces, OutputStream* stream, JNIEnv* env);
};

class JvmTlabHeapzMonitor : public HeapzMonitor {
 public:
  using HeapzMonitor::HeapzMonitor;

  int32_t DumpInfo(int64_t features, OutputStream* stream, JNIEnv* env) override;
  int32_t DumpInfoGarbage(OutputStream* stream, int64_t features, JNIEnv* env) override;
  void Disable() override;
};

class NoopHeapzMonitor : public HeapzMonitor {
 public:
  using HeapzMonitor::HeapzMonitor;

  int32_t DumpInfo(int64_t, OutputStream*, JNIEnv*) override { return kNotWritten; }
  int32_t DumpInfoGarbage(OutputStream*, int64_t, JNIEnv*) override { return kNotWritten; }
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_HEAPZ_MONITOR_H_
