// Java heap sampling through JVMTI's sampled-allocation events. The JVM reports one allocation per
// sampling interval (in bytes) on the allocating thread; the monitor records a weak reference to
// the object, its size, its allocation stack and (when instrumentation asks for them) its class
// name and thread id. After every garbage collection a Java agent thread of the monitor walks the
// samples and moves the dead ones into a bounded garbage ring. From these records it answers three
// heap profiles: the live samples, the largest live set seen (peak), and the recent dead ones.
//
// Threads: the sampled-allocation callback runs on any allocating thread and takes the storage
// lock only to append; the collection-finished callback runs inside the collector and only queues
// an event under the monitor's mutex; compaction runs on the GC-waiting thread or on a thread that
// asks for a profile with a forced collection. Compaction and the profiles' conversions call JNI
// and JVMTI, which may wait for another thread of the JVM, and that thread may be allocating into
// the sampler (the heap walk of an object histogram reallocates the objects compiled code had
// taken apart, and each reallocation is sampled): they run under the compaction lock, which the
// callback never takes, and hold the storage lock only to take the new samples, never across a
// call into the JVM. The garbage instrumentation functions run under the compaction lock and must
// not call back into the sampler. The monitor's mutex is never held with either lock.
//
// The instrumentation lists are published copy-on-write: an atomic pointer to an immutable list.
// A replaced list is kept for the process, so that a callback iterating it while an append runs
// never reads freed memory.
#ifndef JAVAPROFILER_HEAP_MONITOR_H_
#define JAVAPROFILER_HEAP_MONITOR_H_

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"
#include "javaprofiler/call_trace.h"
#include "javaprofiler/profile_proto_builder.h"
#include "vurevured/profiles/proto/profile.msg.h"

namespace vornel {
namespace javaprofiler {

// Called for every sampled allocation, or for every sample found dead: (thread id, class name
// bytes, name length, object size, reserved = 0). The size argument is 32 bits wide for the
// functions registered from outside; a larger object is reported as INT32_MAX, never wrapped.
using HeapInstrumentationFn = void (*)(jlong thread_id, jbyte* name, jint name_length, jint size,
                                       jlong reserved);

class Accessors {
 public:
  // The JVM library: "libjvm.so" when it opens, else the program itself (a statically linked JVM).
  static void* GetJvmLibHandle();
};

class Asgct {
 public:
  // The JVM's AsyncGetCallTrace: (trace, depth, machine context).
  using AsgctFn = void (*)(JVMPI_CallTrace*, jint, void*);

  static void SetAsgct(AsgctFn asgct) { asgct_.store(asgct); }
  static AsgctFn GetAsgct() { return asgct_.load(); }

 private:
  static std::atomic<AsgctFn> asgct_;
};

// One sampled object. It owns its frames and its copy of the name, and moves (never shares)
// between the storage's lists. Only a sample in the newly allocated or the live list holds a weak
// reference; a dead one has `object_` null.
struct HeapObjectTrace {
  HeapObjectTrace() = default;
  HeapObjectTrace(jweak object, int64_t size, std::vector<JVMPI_CallFrame> frames,
                  std::string name, int64_t thread_id)
      : object_(object),
        size_(size),
        frames_(std::move(frames)),
        name_(std::move(name)),
        thread_id_(thread_id) {}
  HeapObjectTrace(HeapObjectTrace&&) = default;
  HeapObjectTrace& operator=(HeapObjectTrace&&) = default;

  // The copy kept in the peak list: object, size and frames; no name and no thread id. Its
  // reference is never dereferenced.
  HeapObjectTrace PeakCopy() const { return HeapObjectTrace(object_, size_, frames_, "", 0); }

  jweak object_ = nullptr;
  int64_t size_ = 0;  // the JVMTI size in bytes
  std::vector<JVMPI_CallFrame> frames_;  // innermost first; empty when no walker gave a stack
  std::string name_;  // Class.getName() in modified UTF-8; empty without instrumentation
  int64_t thread_id_ = 0;  // Thread.getId(); 0 without instrumentation
};

class HeapEventStorage {
 public:
  using GarbageCallback = void (*)(const HeapObjectTrace& trace);

  // `cache` is lent to the profile builders (may be null).
  HeapEventStorage(jvmtiEnv* jvmti, ProfileFrameCache* cache, int max_garbage_size,
                   GarbageCallback gc_callback);
  HeapEventStorage(const HeapEventStorage&) = delete;
  HeapEventStorage& operator=(const HeapEventStorage&) = delete;

  // Records one sample, with or without frames; drops it (logged) only when no weak reference
  // can be made.
  void Add(JNIEnv* jni, jthread thread, jobject object, jclass klass, int64_t size,
           std::vector<JVMPI_CallFrame> frames, const char* name, int name_length,
           int64_t thread_id);
  // Moves the samples whose objects died into the garbage ring (calling the garbage callback for
  // each) and the others into the live list; grows the peak list when the live total grows.
  void CompactSamples(JNIEnv* jni);
  // The live (`get_live`) or garbage profile; with `force_gc` a collection and a compaction first.
  std::unique_ptr<vurevured::profiles::Profile> GetProfiles(JNIEnv* jni, int sampling_interval,
                                                            bool force_gc, bool get_live);
  // The peak profile: no collection, no compaction.
  std::unique_ptr<vurevured::profiles::Profile> GetPeakProfiles(JNIEnv* jni,
                                                                int sampling_interval);

  // The traces as call traces of one count each, labelled with their sizes; the builder's profile.
  static std::unique_ptr<vurevured::profiles::Profile> ConvertToProto(
      ProfileProtoBuilder* builder, const std::vector<HeapObjectTrace>& objects);

  // The call-trace and profile-trace arrays of one conversion; the second points into the first.
  class StackTraceArrayBuilder {
   public:
    explicit StackTraceArrayBuilder(size_t capacity);
    void AddTrace(const HeapObjectTrace& object);
    const ProfileStackTrace* traces() const { return stack_traces_.data(); }
    int size() const { return static_cast<int>(stack_traces_.size()); }

   private:
    std::vector<JVMPI_CallTrace> call_traces_;  // reserved up front: never reallocated
    std::vector<ProfileStackTrace> stack_traces_;
  };

 private:
  friend class HeapEventStoragePeer;  // tests

  // With compaction_lock_ held.
  void AddToGarbage(HeapObjectTrace&& trace);

  std::vector<HeapObjectTrace> newly_allocated_objects_;  // guarded by storage_lock_
  core::Mutex storage_lock_;
  // Held across calls into the JVM; taken before storage_lock_. Guards every field below.
  core::Mutex compaction_lock_;
  std::vector<HeapObjectTrace> live_objects_;
  int64_t peak_live_size_ = 0;
  std::vector<HeapObjectTrace> peak_objects_;
  const int max_garbage_size_;
  int cur_garbage_pos_ = 0;
  std::vector<HeapObjectTrace> garbage_objects_;
  jvmtiEnv* const jvmti_;
  ProfileFrameCache* const cache_;
  const GarbageCallback gc_callback_;
};

// The JVMTI callbacks of the sampler (C linkage).
extern "C" {
// Records the sample when sampling is on; fetches the class name and thread id only for the
// instrumentation functions, which it then calls.
void JNICALL SampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object,
                                jclass object_klass, jlong size);
// Queues one compaction for the GC-waiting thread (no JNI inside the collector).
void JNICALL GarbageCollectionFinish(jvmtiEnv* jvmti);
}

class HeapMonitor {
 public:
  // Makes the native-frame cache lent to the profile builders (the agent's, which resolves
  // program counters through the loaded images); without one native frames get placeholders.
  using FrameCacheFactory = std::unique_ptr<ProfileFrameCache> (*)();

  // Whether the JVM can sample allocations and report finished collections (logged when not).
  static bool Supported(jvmtiEnv* jvmti);
  // Starts sampling every `sampling_interval` bytes; true when it runs (also when it already ran).
  // Failures are logged; nothing is published then.
  static bool Enable(jvmtiEnv* jvmti, JNIEnv* jni, int sampling_interval, bool use_jvm_trace);
  // Stops sampling and the GC-waiting thread; the samples stay for a later Enable.
  static void Disable();
  // Fills the sampled-allocation and collection-finished callbacks into `callbacks`; the caller
  // registers the table.
  static void AddCallback(jvmtiEventCallbacks* callbacks);
  static void AddAllocationInstrumentation(HeapInstrumentationFn fn);
  static void AddGarbageInstrumentation(HeapInstrumentationFn fn);
  // Set before the first Enable, which makes the monitor.
  static void SetFrameCacheFactory(FrameCacheFactory factory);

  // Newly made profiles owned by the caller; empty ones while sampling is off. The peak request
  // never collects.
  static std::unique_ptr<vurevured::profiles::Profile> GetHeapProfiles(JNIEnv* jni, bool force_gc);
  static std::unique_ptr<vurevured::profiles::Profile> GetPeakHeapProfiles(JNIEnv* jni,
                                                                           bool force_gc);
  static std::unique_ptr<vurevured::profiles::Profile> GetGarbageHeapProfiles(JNIEnv* jni,
                                                                              bool force_gc);

  // Sorts the samples as after a finished collection: those whose objects a collection freed
  // become garbage, all others (recent ones too) live. For a dump that cannot collect first.
  static void CompactSamples(JNIEnv* jni);

  // Records one sample (from the sampled-allocation callback).
  static void AddSample(JNIEnv* jni, jthread thread, jobject object, jclass klass, jlong size,
                        const char* name, int name_length, int64_t thread_id);

  static bool Enabled() { return heap_monitor_.load() != nullptr; }

  // An object size as the instrumentation functions take it: saturated at INT32_MAX.
  static jint InstrumentationSize(int64_t size);

 private:
  friend class HeapMonitorPeer;  // tests

  HeapMonitor();

  bool CreateGCWaitingThread(jvmtiEnv* jvmti, JNIEnv* jni);
  static void JNICALL GCWaitingThread(jvmtiEnv* jvmti, JNIEnv* jni, void* arg);
  void GCWaitingThreadRun(JNIEnv* jni);
  void ShutdownGCWaitingThread();
  void NotifyGarbageCollectionFinished();
  static std::unique_ptr<vurevured::profiles::Profile> EmptyHeapProfile(JNIEnv* jni);

  friend void JNICALL SampledObjectAlloc(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong);
  friend void JNICALL GarbageCollectionFinish(jvmtiEnv*);

  using InstrumentationList = std::vector<HeapInstrumentationFn>;
  static void Append(std::atomic<const InstrumentationList*>* list, HeapInstrumentationFn fn);
  static bool HasInstrumentation();
  static void CallGarbageInstrumentation(const HeapObjectTrace& trace);

  static std::atomic<HeapMonitor*> heap_monitor_;
  static std::atomic<jvmtiEnv*> jvmti_;
  static std::atomic<int32_t> sampling_interval_;
  static std::atomic<bool> use_jvm_trace_;
  static std::atomic<const InstrumentationList*> alloc_inst_functions_;
  static std::atomic<const InstrumentationList*> gc_inst_functions_;
  static const HeapEventStorage::GarbageCallback gc_callback_;
  static std::atomic<FrameCacheFactory> frame_cache_factory_;

  std::deque<int32_t> gc_events_;  // kGcFinished or kShutdown, oldest first
  bool gc_waiting_thread_finished_ = false;
  core::Mutex mutex_;  // guards the two fields above
  core::CondVar cond_;
  std::unique_ptr<ProfileFrameCache> frame_cache_;
  HeapEventStorage storage_;
};

}  // namespace javaprofiler
}  // namespace vornel

#endif  // JAVAPROFILER_HEAP_MONITOR_H_
