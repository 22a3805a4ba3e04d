#include "vurevured/java/agent/jvm_profile_proto_builder.h"

#include "core/log/log.h"
#include "msg/io/string_output_stream.h"
#include "vurevured/java/agent/persistent_data.h"

namespace vurevured_java_agent {

using vornel::javaprofiler::JVMPI_CallFrame;
using vornel::javaprofiler::kNativeFrameLineNumber;

namespace {

// Each builder hands the base the address of its own frame cache, which the base only keeps: the
// member is built right after the base and destroyed right before it.
class HeapProtoBuilder : public vornel::javaprofiler::HeapProfileProtoBuilder {
 public:
  HeapProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti, int64_t sampling_rate)
      : HeapProfileProtoBuilder(jni, jvmti, sampling_rate, &cache_) {}

 private:
  FrameCache cache_;
};

class NativeHeapProtoBuilder : public vornel::javaprofiler::NativeHeapProfileProtoBuilder {
 public:
  NativeHeapProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti)
      : NativeHeapProfileProtoBuilder(jni, jvmti, 1, &cache_) {}

 private:
  FrameCache cache_;
};

class CpuProtoBuilder : public vornel::javaprofiler::CpuProfileProtoBuilder {
 public:
  CpuProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti, int64_t duration_nanos, int64_t sampling_rate)
      : CpuProfileProtoBuilder(jni, jvmti, duration_nanos, sampling_rate, &cache_) {}

 private:
  FrameCache cache_;
};

class ContentionProtoBuilder : public vornel::javaprofiler::ContentionProfileProtoBuilder {
 public:
  ContentionProtoBuilder(JNIEnv* jni, jvmtiEnv* jvmti, int64_t duration_nanos,
                         int64_t sampling_rate)
      : ContentionProfileProtoBuilder(jni, jvmti, duration_nanos, sampling_rate, &cache_) {}

 private:
  FrameCache cache_;
};

}  // namespace

void FrameCache::ProcessTraces(const vornel::javaprofiler::ProfileStackTrace* traces,
                               int num_traces) {
  for (int i = 0; i < num_traces; ++i) {
    address_cache_.PrefetchPcs(*traces[i].trace_and_labels.trace, &elf_map_);
  }
  address_cache_.BuildPcResultCache();
}

SymbolAtAddress FrameCache::Resolve(const JVMPI_CallFrame& frame, bool return_address) {
  SymbolAtAddress symbol;
  symbol.address = ResolvedAddress(frame.method_id, return_address);
  SymbolResolutionContext{&elf_map_, &address_cache_}.FillSymbolInfo(&symbol);
  return symbol;
}

std::string FrameCache::GetFunctionName(const JVMPI_CallFrame& frame, bool return_address) {
  return Resolve(frame, return_address).function_name;
}

vurevured::profiles::Location* FrameCache::GetLocation(
    const JVMPI_CallFrame& frame, bool return_address,
    vornel::javaprofiler::LocationBuilder* location_builder) {
  const SymbolAtAddress symbol = Resolve(frame, return_address);
  // The builder stores an address less one, a return address moved back into its call, which
  // `symbol.address` already is; the first frame's counter is stored as it is, since the byte
  // before it lies in the instruction before, at the end of another line or function.
  const int64_t address =
      frame.lineno == kNativeFrameLineNumber
          ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(symbol.address)) + 1
          : 0;
  return location_builder->LocationFor("", symbol.function_name, symbol.file_name, 0, symbol.line,
                                       address);
}

namespace {
// A profile's native frames are named from the code events, which wait for the first profile
// (PersistentData::EnsureCodeEvents).
void EnsureCodeNames() {
  if (PersistentData* data = PersistentData::GetData()) data->EnsureCodeEvents();
}
}  // namespace

std::unique_ptr<JvmProfileProtoBuilder::Builder> JvmProfileProtoBuilder::ForHeap(
    JNIEnv* jni, jvmtiEnv* jvmti, int64_t sampling_rate) {
  EnsureCodeNames();
  return std::make_unique<HeapProtoBuilder>(jni, jvmti, sampling_rate);
}

std::unique_ptr<JvmProfileProtoBuilder::Builder> JvmProfileProtoBuilder::ForNativeHeap(
    JNIEnv* jni, jvmtiEnv* jvmti) {
  EnsureCodeNames();
  return std::make_unique<NativeHeapProtoBuilder>(jni, jvmti);
}

std::unique_ptr<JvmProfileProtoBuilder::Builder> JvmProfileProtoBuilder::ForCpu(
    JNIEnv* jni, jvmtiEnv* jvmti, int64_t duration_nanos, int64_t sampling_rate) {
  EnsureCodeNames();
  return std::make_unique<CpuProtoBuilder>(jni, jvmti, duration_nanos, sampling_rate);
}

std::unique_ptr<JvmProfileProtoBuilder::Builder> JvmProfileProtoBuilder::ForContention(
    JNIEnv* jni, jvmtiEnv* jvmti, int64_t duration_nanos, int64_t sampling_rate) {
  EnsureCodeNames();
  return std::make_unique<ContentionProtoBuilder>(jni, jvmti, duration_nanos, sampling_rate);
}

bool JvmProfileProtoBuilder::WriteProfileProto(const vurevured::profiles::Profile& profile,
                                               OutputStream* out) {
  std::string bytes;
  bool serialized;
  {
    msg::io::StringOutputStream stream(&bytes);
    serialized = profile.SerializeToZeroCopyStream(&stream);
  }
  if (!serialized) {
    LOG(ERROR) << "Failed to serialize to stream";
    return false;
  }
  return out->Write(bytes);
}

}  // namespace vurevured_java_agent
