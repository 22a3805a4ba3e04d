// ContentionzMonitor: how long Java threads wait for locks. The JVMTI monitor events and the Java
// lock instrumentation tell it when the current thread starts and stops waiting; every wait adds
// to a total contention time, and about one wait in `period` is sampled: its Java stack trace is
// grabbed and its wait added, with a count, to the trace's entry in a fixed table of 512 buckets of
// two entries (bucket = trace hash modulo 512; a full bucket loses the entry with the smaller total
// wait). DumpTraces writes the table as a contention profile, with the frames of the
// java.util.concurrent locking machinery at the top of each trace cut off.
//
// Threads: the wait start and end run on any number of application threads at once. The current
// wait's start time and sampled flag are per thread and need no lock; the countdown to the next
// sample and the total are atomics. `lock_` (a spin lock) guards the table, the period, the start
// time of the profile and the one-time lookup of the Sync classes; stack traces are grabbed, hashed
// and destroyed outside it. The table is allocated, outside the lock, by the first sample after
// the monitor's creation or a reset (a run that samples no wait never has one); it never grows or
// rehashes.
#ifndef VUREVURED_JAVA_AGENT_CONTENTIONZ_MONITOR_H_
#define VUREVURED_JAVA_AGENT_CONTENTIONZ_MONITOR_H_

#include <jni.h>
#include <jvmti.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/internal/spinlock.h"
#include "javaprofiler/call_trace.h"
#include "javaprofiler/profile_proto_builder.h"
#include "util/java/scoped_local_ref.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/java/agent/stack_trace.h"
#include "vurevured/profiles/proto/profile.msg.h"

namespace vurevured_java_agent {

// Counts the leading frames of a trace that belong to the java.util.concurrent locking machinery
// (Unsafe.park, LockSupport.park, the synchronizer and the lock), recognised by the frames' class
// references. The classes it compares with are found on first need and held as local references
// of `env` until the counter goes; it belongs to the thread of `env`.
class ScopedJuclFrameSkipCounter {
 public:
  // With a null `env` nothing is ever skipped.
  explicit ScopedJuclFrameSkipCounter(JNIEnv* env);
  ScopedJuclFrameSkipCounter(const ScopedJuclFrameSkipCounter&) = delete;
  ScopedJuclFrameSkipCounter& operator=(const ScopedJuclFrameSkipCounter&) = delete;

  // The number of leading frames to cut: 0 unless frame 0 is in the Unsafe class, frame 1 in
  // LockSupport and frame 2 in a synchronizer; then every following synchronizer, Lock and
  // ReadWriteLock frame (in that order) is cut too.
  int ComputeFramesToSkip(const std::vector<FrameInfo>& frames);

 private:
  using ClassRef = util::java::ScopedLocalRef<jclass>;

  // Finds the Unsafe class of the running Java version; false (reported) when there is none.
  bool FindUnsafeClass();
  // Finds `name` into `slot` unless found before; false (reported) when missing.
  bool FindClass(const char* name, ClassRef* slot);
  // False when the class of `weak` was unloaded; else whether it is assignable to `clazz`.
  bool IsWeakAssignableFrom(jweak weak, jclass clazz);
  // Whether `ref` names a class at all (not a native frame's placeholder, not a failed read).
  static bool HasClass(jweak ref);

  JNIEnv* env_;
  ClassRef unsafe_class_;
  bool unsafe_class_missing_ = false;  // looked up and not found
  ClassRef lock_support_class_;
  ClassRef synchronizer_class_;
  ClassRef lock_class_;
  ClassRef read_write_lock_class_;
};

class ContentionzMonitor {
 public:
  static constexpr int kBuckets = 512;
  static constexpr int kEntriesPerBucket = 2;
  static constexpr unsigned kDefaultPeriod = 100;

  // One table entry; count 0 marks an empty one.
  struct MutexStackTrace {
    int64_t total_wait_nanos = 0;
    int32_t count = 0;
    std::shared_ptr<const JStackTrace> trace;
  };
  using Bucket = std::array<MutexStackTrace, kEntriesPerBucket>;
  using Table = std::array<Bucket, kBuckets>;

  // Period and countdown 100, then a reset (which reads the JVMTI time).
  explicit ContentionzMonitor(jvmtiEnv* jvmti);
  ContentionzMonitor(const ContentionzMonitor&) = delete;
  ContentionzMonitor& operator=(const ContentionzMonitor&) = delete;
  ~ContentionzMonitor();

  // The current thread begins to wait (`object` is not used).
  void PotentialSampleStart(jobject object);
  // The current thread stopped waiting: the wait joins the total and, when sampled, the table.
  void PotentialSampleEnd(JNIEnv* env, jobject thread);
  // The current thread is about to Object.wait on `object`: measured only when `object` is the
  // Sync of a ReentrantLock or ReentrantReadWriteLock.
  void OnMonitorWait(JNIEnv* env, jobject thread, jobject object);
  void OnThreadStart(jobject thread);
  void OnThreadStop(jobject thread);

  void SetPeriod(int period);
  // The waits from one sample to the next for `period` and a random draw (random()'s range):
  // period/2 to period/2 + period - 1, about one in `period`, and at most INT_MAX; 1 below 2.
  static int SampleGap(unsigned period, long draw);
  // Empties the table and restarts the profile's clock; 0, or 4 when the JVMTI time could not be
  // read (the table is emptied all the same). The total contention time is kept.
  int ResetMutexProfileData();
  // Adds a sampled wait of `trace`; the table takes the trace when it starts a new entry.
  void AddStackTrace(int64_t wait_nanos, std::unique_ptr<const JStackTrace> trace);
  // Copies the period, the profile's start time and every entry (sharing the traces; every entry
  // empty when nothing was sampled since the last reset); true.
  bool CopyData(Table* table, unsigned* period, int64_t* start_time);
  // Writes the contention profile of the table to `stream`: 0, or 4 when the time could not be
  // read or the write failed. The flag has no effect.
  int DumpTraces(JNIEnv* env, bool flag, OutputStream* stream);
  // The profile of `table` (entries with no wait left out), values multiplied by `period`.
  std::unique_ptr<vurevured::profiles::Profile> CreateProfileProto(JNIEnv* env, const Table& table,
                                                                   unsigned period,
                                                                   int64_t duration_nanos);
  // Fills traces[index] and counts[index] from `entry`, cutting the leading locking frames; the
  // call trace and its frames are kept in the two lists.
  static void AddTraceToProto(const MutexStackTrace& entry,
                              vornel::javaprofiler::ProfileStackTrace* traces, int64_t* counts,
                              int index, ScopedJuclFrameSkipCounter* skip_counter,
                              std::vector<std::unique_ptr<JVMPI_CallTrace>>* call_traces,
                              std::vector<std::unique_ptr<JVMPI_CallFrame[]>>* frames);

  // Nanoseconds of all measured waits since creation, sampled or not.
  int64_t total_contention_nanos() const { return total_contention_nanos_.load(); }
  // Waits left until the next sample.
  int countdown() const { return countdown_.load(); }
  // The current thread's wait: its JVMTI start time (0: none) and whether it is sampled.
  static int64_t CurrentWaitStartNanos();
  static bool CurrentWaitSampled();

 private:
  // Finds the two Sync classes once; whether both are known.
  bool LoadSyncClasses(JNIEnv* env);
  // False when the class of `object` is outside the Sync classes' package, which leaves it no
  // Sync object; true otherwise, and when its class cannot be read. Loads no class.
  bool MayBeLockSync(JNIEnv* env, jobject object);

  // Null until the first sampled wait, and again after a reset: a run that samples none leaves the
  // table's 32 KiB unallocated and untouched. Read and replaced under `lock_`.
  std::unique_ptr<Table> traces_;
  int64_t start_time_ = 0;
  core::base_internal::SpinLock lock_{core::base_internal::kCooperativeAndKernel};
  // Changed under `lock_`; read without it when a sample reloads the countdown.
  std::atomic<unsigned> period_{kDefaultPeriod};
  std::atomic<int64_t> total_contention_nanos_{0};
  util::java::ScopedGlobalRef<jclass> reentrant_lock_sync_class_;
  util::java::ScopedGlobalRef<jclass> rw_lock_sync_class_;
  jvmtiEnv* jvmti_;
  std::atomic<int> countdown_{static_cast<int>(kDefaultPeriod)};
  std::atomic<bool> sync_classes_loaded_{false};
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_CONTENTIONZ_MONITOR_H_
