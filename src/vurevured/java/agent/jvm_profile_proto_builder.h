// The agent's profile builders: the Java profile builders, each paired with a FrameCache that names
// native frames from the ELF images loaded when the builder was made (function, source file and
// line, resolved in one pass per image for each batch of traces), and the writer of a finished
// profile to an agent output stream, uncompressed and in one write.
//
// A builder and its frame cache belong to the thread that made them; nothing here takes a lock.
// Images loaded after a builder was made are not in its snapshot.
#ifndef VUREVURED_JAVA_AGENT_JVM_PROFILE_PROTO_BUILDER_H_
#define VUREVURED_JAVA_AGENT_JVM_PROFILE_PROTO_BUILDER_H_

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <memory>
#include <string>

#include "javaprofiler/profile_proto_builder.h"
#include "vurevured/java/agent/address_query_cache.h"
#include "vurevured/java/agent/elf_memory_map.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/java/agent/symbol_resolution.h"
#include "vurevured/profiles/proto/profile.msg.h"

namespace vurevured_java_agent {

class FrameCache : public vornel::javaprofiler::ProfileFrameCache {
 public:
  FrameCache() = default;
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  // Queues the native program counters of the batch, then resolves them image by image.
  void ProcessTraces(const vornel::javaprofiler::ProfileStackTrace* traces,
                     int num_traces) override;
  // The native frame's location: no class, the function, file and line (-1 when unknown), and
  // the address they were resolved at, so that a reader naming the address again from the file
  // finds the same code: a caller's call instruction, the first frame's own counter.
  vurevured::profiles::Location* GetLocation(
      const vornel::javaprofiler::JVMPI_CallFrame& frame, bool return_address,
      vornel::javaprofiler::LocationBuilder* location_builder) override;
  // The native frame's function, or the resolution's placeholder.
  std::string GetFunctionName(const vornel::javaprofiler::JVMPI_CallFrame& frame,
                              bool return_address) override;

 private:
  SymbolAtAddress Resolve(const vornel::javaprofiler::JVMPI_CallFrame& frame, bool return_address);

  // Declared in this order so that the cache, which borrows from the map, goes first.
  ElfMemoryMap elf_map_;
  AddressQueryCache address_cache_;
};

class JvmProfileProtoBuilder {
 public:
  using Builder = vornel::javaprofiler::ProfileProtoBuilder;

  static std::unique_ptr<Builder> ForHeap(JNIEnv* jni, jvmtiEnv* jvmti, int64_t sampling_rate);
  // Sampling rate 1: the values stay as recorded.
  static std::unique_ptr<Builder> ForNativeHeap(JNIEnv* jni, jvmtiEnv* jvmti);
  static std::unique_ptr<Builder> ForCpu(JNIEnv* jni, jvmtiEnv* jvmti, int64_t duration_nanos,
                                         int64_t sampling_rate);
  static std::unique_ptr<Builder> ForContention(JNIEnv* jni, jvmtiEnv* jvmti,
                                                int64_t duration_nanos, int64_t sampling_rate);

  // Serialises `profile` uncompressed and writes it with one Write; the stream's answer, or false
  // (logged, nothing written) when it cannot be serialised.
  static bool WriteProfileProto(const vurevured::profiles::Profile& profile, OutputStream* out);
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_JVM_PROFILE_PROTO_BUILDER_H_
