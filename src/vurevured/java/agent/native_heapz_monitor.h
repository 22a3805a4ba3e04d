// The native heap profiler: attributes the allocator's sampled allocations to call stacks (the
// Java call trace on threads with a cached JNI environment, else the native stack), keeps those
// still allocated and writes them as a pprof native heap profile.
//
// The allocator calls the two hooks of NativeHeapzJvmFunctions on any thread, inside its sampled
// path. A hook picks one of 128 shards by the allocation's handle and records under that shard's
// spin lock only; everything it stores comes from the low-level allocator. A one-byte per-thread
// guard (the launcher's thread-local slot, else an initial-exec thread-local) keeps a thread out
// of the profiler while it is inside it already, so allocations made by the profiler itself (or
// while a dump holds a shard lock) are never recorded.
//
// All NativeHeapzMonitor objects share the one process-wide profiler (static_data_); starting and
// stopping are serialised by one lock, taken before any shard lock; shard locks are never held
// two at a time. A dump copies each shard under its lock and builds the profile with no lock held,
// so it is not a consistent picture across shards.
#ifndef VUREVURED_JAVA_AGENT_NATIVE_HEAPZ_MONITOR_H_
#define VUREVURED_JAVA_AGENT_NATIVE_HEAPZ_MONITOR_H_

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/internal/malloc_hook.h"
#include "core/base/internal/spinlock.h"
#include "javaprofiler/profile_proto_builder.h"
#include "vurevured/java/agent/heap_profile_table.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/profiles/proto/profile.msg.h"

namespace vurevured_java_agent {

// The allocator's entry points into the profiler.
class NativeHeapzJvmFunctions {
 public:
  using SampledAlloc = core::base_internal::MallocHook::SampledAlloc;

  // Lets the next start of the profiler register the two hooks (the launcher's main calls it).
  static void InterceptMalloc();
  // The sampled-allocation and sampled-deallocation hooks.
  static void MallocHookFromPcMalloc(const SampledAlloc& sampled);
  static void FreeHookFromPcMalloc(const SampledAlloc& sampled);

  static std::atomic<bool> install_pcmalloc_hooks;
};

// The snapshot a dump works on: deep copies of contexts, on the low-level allocator.
using AllocContextInfoVector = std::vector<AllocContextInfo*, STL_Allocator<AllocContextInfo*, llalloc>>;

class NativeHeapzMonitor {
 public:
  static constexpr int kShards = 128;
  static constexpr int kMaxFrames = 256;
  // Frames dropped from the innermost end: the hook machinery's own frames of a native stack, and
  // those of a JVM walker whose traces begin with the native frames.
  static constexpr int kNativeSkipFrames = 4;
  static constexpr int kJavaSkipFrames = 6;

  // Answers of DumpProfile.
  static constexpr int32_t kWritten = 0;
  static constexpr int32_t kNotStarted = 1;
  static constexpr int32_t kNotWritten = 4;

  struct StaticData {
    class LockedProfileTable {
     public:
      void StartProfiling(uint8_t keep_freed_contexts);
      void StopProfiling();
      // Records the current thread's stack (Java, else native) for a sampled allocation.
      void RecordStackTrace(int64_t handle, uint64_t size, double weight);
      void RecordNativeStackTrace(int64_t handle, uint64_t size, double weight);
      // Records the native frames of the allocation, down to the first frame in no loaded
      // image (the JVM's code that called them), followed by every frame of `java`: for a
      // walker that gives the Java frames alone.
      void RecordMixedStackTrace(int64_t handle, uint64_t size, double weight,
                                 const JVMPI_CallTrace& java);
      void FreeHook(int64_t handle);
      // Calls `callback(arg, context)` for each context, most live bytes first, under the lock;
      // nothing when the shard is not profiling.
      void IterateOrderedAllocContexts(void (*callback)(void* arg, const AllocContextInfo&),
                                       void* arg);
      // The shard's totals (zero when not profiling).
      NativeHeapUsage Totals();
      // The fork handlers' hold of the shard: a child must not find it held by a thread it does
      // not have.
      void LockForFork() { lock.Lock(); }
      void UnlockAfterFork() { lock.Unlock(); }

     private:
      void Record(int64_t handle, uint64_t size, double weight, int skip,
                  const JVMPI_CallTrace& trace);

      core::base_internal::SpinLock lock;
      bool profiling = false;             // guarded by lock
      HeapProfileTable* table = nullptr;  // guarded by lock; present while profiling
    };

    LockedProfileTable shards[kShards];
    std::atomic<bool> started{false};
  };

  NativeHeapzMonitor() = default;
  NativeHeapzMonitor(const NativeHeapzMonitor&) = delete;
  NativeHeapzMonitor& operator=(const NativeHeapzMonitor&) = delete;

  // Starts recording (keeping contexts whose allocations are all freed when the argument is not
  // zero); registers the hooks the first time after InterceptMalloc. A second start changes
  // nothing.
  void StartProfiling(uint8_t keep_freed_contexts);
  // Stops recording and discards everything recorded.
  void StopProfiling();
  // Writes the profile: kWritten, kNotStarted (logged) or kNotWritten (no stream, failed write).
  int32_t DumpProfile(jvmtiEnv* jvmti, JNIEnv* env, OutputStream* stream);
  std::unique_ptr<vurevured::profiles::Profile> CreateProfileProto(JNIEnv* env, jvmtiEnv* jvmti);
  // The summed totals of every shard; zero when not started.
  NativeHeapUsage CollectUsage();

  // Copies of every shard's contexts, by shard and then by live bytes; the caller releases them
  // with ReleaseContexts.
  static AllocContextInfoVector CollectContexts();
  static void ReleaseContexts(AllocContextInfoVector* contexts);
  // Appends a deep copy of `context` (frame count 0 when its frames cannot be copied).
  static void AggregatorCallback(AllocContextInfoVector* contexts, const AllocContextInfo& context);

  // The shard of an allocation handle.
  static int ShardOf(int64_t handle);

  static StaticData static_data_;

 private:
  // Serialises starting and stopping of the one profiler, whichever object asks.
  static core::base_internal::SpinLock lock_;
  // The hooks are in the allocator's lists (once per process, or every sample would count twice).
  static bool hooks_registered_;  // guarded by lock_
};

// Turns copied contexts into profile traces: live bytes as value, the allocation's size as "bytes"
// label, the estimated number of live objects (whole, at least one while a sample is live) as
// count.
class NativeTraceConverter {
 public:
  NativeTraceConverter(AllocContextInfo* const* contexts, int count)
      : contexts_(contexts), count_(count) {}

  std::unique_ptr<vornel::javaprofiler::ProfileStackTrace[]> GetTraces() const;
  std::unique_ptr<int64_t[]> GetCounts() const;

 protected:
  AllocContextInfo* const* contexts_;
  int count_;
};

class NativeTraceToProtoConverter : public NativeTraceConverter {
 public:
  using NativeTraceConverter::NativeTraceConverter;

  // The native heap profile of the contexts.
  std::unique_ptr<vurevured::profiles::Profile> CreateProto(JNIEnv* env, jvmtiEnv* jvmti) const;
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_NATIVE_HEAPZ_MONITOR_H_
