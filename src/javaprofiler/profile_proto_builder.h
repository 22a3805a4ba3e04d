// Java call traces into profiles. A profiler (heap, native heap, CPU or contention) collects
// traces, each with a metric value and labels, hands them to a builder of its kind in batches,
// and finally asks it for the profile. The builder merges traces with equal frames and labels
// into one sample whose two values are a count and the summed metric; names Java frames through
// JVMTI (once per method and per bytecode index); names native frames in the JVM's generated code
// (generated_code.h) by their Java method or code, and resolves the others through the caller's
// frame cache, or gives them a placeholder; and finishes the profile as its kind asks: scaled up
// for sampling (heap), as sampled (CPU), multiplied by the sampling rate (contention).
//
// A builder is used by one thread, the one whose JNI environment it was given:
//   construct; AddTraces / AddArtificialTrace any number of times; CreateProto once; destroy.
#ifndef JAVAPROFILER_PROFILE_PROTO_BUILDER_H_
#define JAVAPROFILER_PROFILE_PROTO_BUILDER_H_

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/container/flat_hash_map.h"
#include "javaprofiler/call_trace.h"
#include "javaprofiler/frame_names.h"
#include "rex/rex.h"
#include "vurevured/profiles/builder.h"

namespace vornel {
namespace javaprofiler {

// A sample label: a string label (has_str) or a number with its unit.
struct SampleLabel {
  std::string key;
  std::string str;
  int64_t num = 0;
  std::string num_unit;
  bool has_str = false;

  // Compares the key, the kind and the values of that kind only.
  bool operator==(const SampleLabel& other) const;
};

struct TraceAndLabels {
  TraceAndLabels() = default;
  explicit TraceAndLabels(JVMPI_CallTrace* trace) : trace(trace) {}

  // Appends a numeric label.
  void AddLabel(const char* key, int64_t value, const char* unit);

  // Not owned: stays valid as long as traces are added to the builder, which keeps the pointer.
  JVMPI_CallTrace* trace = nullptr;
  std::vector<SampleLabel> labels;
};

struct ProfileStackTrace {
  // Bytes, nanoseconds or microseconds, as the profile kind says. 64 bits, so that counts times
  // periods and summed waits or sizes never wrap.
  int64_t metric_value = 0;
  TraceAndLabels trace_and_labels;
};

class LocationBuilder;

// How a builder resolves native frames (program counters).
class ProfileFrameCache {
 public:
  // Called once per batch before its traces are added.
  virtual void ProcessTraces(const ProfileStackTrace* traces, int num_traces) = 0;
  // The location of a native frame, made through `location_builder`. A `return_address` (every
  // frame of a trace but its first) is resolved one byte before it, in the call instruction: a
  // call that ends its line or its function returns to the next one.
  virtual vurevured::profiles::Location* GetLocation(const JVMPI_CallFrame& frame,
                                                     bool return_address,
                                                     LocationBuilder* location_builder) = 0;
  // The function name of a native frame, resolved as GetLocation resolves it.
  virtual std::string GetFunctionName(const JVMPI_CallFrame& frame, bool return_address) = 0;
  virtual ~ProfileFrameCache() = default;
};

// One location per (class, function, file, line, address), made on first use.
class LocationBuilder {
 public:
  explicit LocationBuilder(vurevured::profiles::Builder* builder) : builder_(builder) {}

  // A positive address is stored less one (a return address moved back into its call). The
  // pointer is valid until the next location is added to the profile. The function's name is
  // `function_name` simplified; its system name is `function_name` itself, except for a
  // `java_method` whose name needs no simplifying: then none. A reader takes a function whose
  // system name equals its name, with "[]" or "<>" in it, for an already demangled C++ name and
  // cuts its parameter list, which would merge a Java method such as main(java.lang.String[])
  // with its overloads.
  vurevured::profiles::Location* LocationFor(const std::string& class_name,
                                             const std::string& function_name,
                                             const std::string& file_name, int start_line,
                                             int line_number, int64_t address,
                                             bool java_method = false);

 private:
  // class name, function name, file name, line number, stored address
  using LocationInfo = std::tuple<std::string, std::string, std::string, int32_t, int64_t>;

  vurevured::profiles::Builder* builder_;
  core::flat_hash_map<LocationInfo, int> locations_;  // key: index in the profile's locations
};

class ProfileProtoBuilder {
 public:
  using SampleType = std::pair<std::string, std::string>;  // name, unit

  ProfileProtoBuilder(const ProfileProtoBuilder&) = delete;
  ProfileProtoBuilder& operator=(const ProfileProtoBuilder&) = delete;
  virtual ~ProfileProtoBuilder() = default;

  static std::unique_ptr<ProfileProtoBuilder> ForHeap(JNIEnv* jni, jvmtiEnv* jvmti,
                                                      int64_t sampling_rate,
                                                      ProfileFrameCache* cache);

  // Adds each trace with count 1, or trace i with counts[i].
  void AddTraces(const ProfileStackTrace* traces, int num_traces);
  void AddTraces(const ProfileStackTrace* traces, const int64_t* counts, int num_traces);

  // Adds a new one-frame sample named `name` with the values count and count × sampling_rate.
  void AddArtificialTrace(const std::string& name, int64_t count, int64_t sampling_rate);
  // The same with the values count and `value`.
  void AddArtificialSample(const std::string& name, int64_t count, int64_t value);

  // Finishes the profile of the kind and hands it over.
  virtual std::unique_ptr<vurevured::profiles::Profile> CreateProto() = 0;

 protected:
  ProfileProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti, ProfileFrameCache* cache,
                      int64_t sampling_rate, const SampleType& count_type,
                      const SampleType& metric_type);

  // Whether a native frame of that name, resolved by the frame cache, is left out.
  virtual bool SkipFrame(const std::string& function_name) const;
  // The index of the first frame of `trace` to add.
  virtual int SkipTopNativeFrames(const JVMPI_CallTrace& trace) = 0;

  // Mappings, the validity check, handover.
  std::unique_ptr<vurevured::profiles::Profile> CreateSampledProto();
  // Mappings, the values scaled up for the sampling rate, the validity check, handover.
  std::unique_ptr<vurevured::profiles::Profile> CreateUnsampledProto();

  vurevured::profiles::Builder builder_;
  const int64_t sampling_rate_;

 private:
  struct TraceHash {
    size_t operator()(const TraceAndLabels& key) const;
  };
  struct TraceEquals {
    bool operator()(const TraceAndLabels& a, const TraceAndLabels& b) const;
  };
  // Trace and labels: index of its sample in the profile.
  using TraceSamples = core::flat_hash_map<TraceAndLabels, int, TraceHash, TraceEquals>;

  void AddTrace(const ProfileStackTrace& trace, int64_t count);
  void AddJavaInfo(const JVMPI_CallFrame& frame, vurevured::profiles::Sample* sample);
  void AddNativeInfo(const JVMPI_CallFrame& frame, bool return_address,
                     vurevured::profiles::Sample* sample);
  // A native frame in the JVM's generated code: its Java method, or the code's name; false when
  // the frame is in no generated code.
  bool AddGeneratedCodeInfo(const JVMPI_CallFrame& frame, vurevured::profiles::Sample* sample);
  MethodInfo* Method(jmethodID method_id);

  JNIEnv* jni_;
  jvmtiEnv* jvmti_;
  ProfileFrameCache* cache_;
  core::flat_hash_map<jmethodID, std::unique_ptr<MethodInfo>> methods_;
  TraceSamples samples_;
  LocationBuilder location_builder_;
};

class HeapProfileProtoBuilder : public ProfileProtoBuilder {
 public:
  HeapProfileProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti, int64_t sampling_rate,
                          ProfileFrameCache* cache);
  std::unique_ptr<vurevured::profiles::Profile> CreateProto() override;

 protected:
  // Leading native frames, unless every frame is native.
  int SkipTopNativeFrames(const JVMPI_CallTrace& trace) override;
};

class NativeHeapProfileProtoBuilder : public HeapProfileProtoBuilder {
 public:
  NativeHeapProfileProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti, int64_t sampling_rate,
                                ProfileFrameCache* cache);

 protected:
  // The allocator's and the sampling hooks' frames: a name of the pattern, qualified or not, with
  // or without its parameter list.
  bool SkipFrame(const std::string& function_name) const override;
  int SkipTopNativeFrames(const JVMPI_CallTrace&) override { return 0; }

 private:
  const ::Rex skip_frames_;
};

class CpuProfileProtoBuilder : public ProfileProtoBuilder {
 public:
  CpuProfileProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti, int64_t duration_nanos,
                         int64_t sampling_rate, ProfileFrameCache* cache);
  std::unique_ptr<vurevured::profiles::Profile> CreateProto() override;

 protected:
  int SkipTopNativeFrames(const JVMPI_CallTrace&) override { return 0; }
};

class ContentionProfileProtoBuilder : public ProfileProtoBuilder {
 public:
  ContentionProfileProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti, int64_t duration_nanos,
                                int64_t sampling_rate, ProfileFrameCache* cache);
  // Values multiplied by the sampling rate; no mappings.
  std::unique_ptr<vurevured::profiles::Profile> CreateProto() override;

 protected:
  int SkipTopNativeFrames(const JVMPI_CallTrace&) override { return 0; }

 private:
  void MultiplyBySamplingRate();
};

}  // namespace javaprofiler
}  // namespace vornel

#endif  // JAVAPROFILER_PROFILE_PROTO_BUILDER_H_
