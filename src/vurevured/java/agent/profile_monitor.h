// The agent's sampling CPU profiler. While started it is registered with the profiling signal
// dispatcher; each tick takes the interrupted thread's trace (AsyncGetCallTrace, or the native
// unwinder when the thread offers no Java stack) and stores it in a ring of preallocated slots
// without a lock. Ticks without a trace are counted by reason, ticks in JVM activities (garbage
// collection, JVM threads) per activity when the JVM library has the activity functions. On
// request the stored traces become a pprof CPU profile.
//
// Thread safety: ProfilingHandler runs concurrently on any thread the timer interrupts, takes no
// lock and allocates nothing; Start and Stop are serialised by `mutex_`. Readers read the slots
// without a lock: a profile taken while the profiler runs may hold a slot being rewritten.
// DestroyStacks may be called at any time: it waits for the ticks in flight before it frees.
#ifndef VUREVURED_JAVA_AGENT_PROFILE_MONITOR_H_
#define VUREVURED_JAVA_AGENT_PROFILE_MONITOR_H_

#include <jni.h>
#include <jvmti.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/container/flat_hash_map.h"
#include "core/synchronization/mutex.h"
#include "javaprofiler/call_trace.h"
#include "javaprofiler/profile_proto_builder.h"
#include "util/iobuffer/iobuffer.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/java/agent/profile_handler.h"
#include "vurevured/profiles/proto/profile.msg.h"

namespace vurevured_java_agent {

using vornel::javaprofiler::JVMPI_CallFrame;
using vornel::javaprofiler::JVMPI_CallTrace;

// The hash and equality of call traces by their frames (line field and method id); the
// environment is not part of a trace's identity.
struct HashCallTrace {
  size_t operator()(const JVMPI_CallTrace* trace) const;
};
struct EqCallTrace {
  bool operator()(const JVMPI_CallTrace* a, const JVMPI_CallTrace* b) const;
};

using TraceCountMap = std::unordered_map<JVMPI_CallTrace*, int, HashCallTrace, EqCallTrace>;
struct TraceLabelEntry {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  int count;
};
using TraceLabelMap = std::unordered_map<JVMPI_CallTrace*, std::vector<TraceLabelEntry>,
                                         HashCallTrace, EqCallTrace>;

// Visits stored traces; no implementation lives in this program.
class StackVisitor {
 public:
  virtual ~StackVisitor() = default;
  virtual void Visit(JVMPI_CallTrace* trace) = 0;
};

namespace vm_functions {
// The JVM library's activity functions, found when the profile monitor is made (null: missing).
extern const char** (*VornelGetVMActivityTypeTable)(int* size);
extern int64_t (*VornelGetGCActivityTypeIndex)();
extern int (*VornelGetVMActivityTypeForCurrentThread)();
}  // namespace vm_functions

// The JVM-activity table and its per-activity tick counters.
struct JVMActivity {
  // Looks the activity functions up and, when they answer a usable table, switches counting on.
  JVMActivity();
  JVMActivity(const JVMActivity&) = delete;
  JVMActivity& operator=(const JVMActivity&) = delete;

  bool enabled_ = false;
  bool available_ = false;
  std::vector<std::string> names_;
  size_t count_ = 0;
  int64_t gc_index_ = 0;
  std::unique_ptr<std::atomic<int>[]> counters_;
  // The process CPU time of each activity's ticks, where the profiler weighs ticks by it.
  std::unique_ptr<std::atomic<int64_t>[]> cpu_nanos_;
};

// Adds one artificial sample per activity name when counting is on, and one per reason of the
// ticks without a trace: `counters[i]` counts the ticks that failed with code -i. A sample's CPU
// value is its count × `period`, or, given `cpu_nanos` (indexed as `counters`), the CPU time its
// ticks measured (the activities' from `activity_cpu_nanos`, indexed as the activity table, or
// without it from the activity's own `cpu_nanos_`).
void AddJVMActivitiesToProto(const JVMActivity& activity, const std::vector<int>& counters,
                             int period, vornel::javaprofiler::ProfileProtoBuilder* builder,
                             const std::vector<int64_t>* cpu_nanos = nullptr,
                             const std::vector<int64_t>* activity_cpu_nanos = nullptr);

// The function name of the samples of ticks that failed with `code` (0 or below): the reason,
// e.g. "[Not walkable: garbage collection]".
const char* UnwalkableName(int code);

// The CPU time the ticks of a process-wide CPU timer claimed, shared by the ticks of each stretch
// of `window_nanos` of real time (times[i] is tick i's, in any order; the first tick of a stretch
// opens it): each tick takes its weight (the CPU time its thread used since its tick before) and
// the ticks share what is left evenly; weights above the stretch's total are scaled down to it
// (a null `weights` reads as all 0). A tick claims the
// process's CPU time since the tick before, and the kernel's ticks on several processors come at
// once, so the first thread reached claims what every busy thread used and the next claims
// nothing: the claims add up to the right total, but their split between threads does not follow
// the CPU time each used. Nor does the count of ticks: which processor's tick reaches the timer
// first is not fair, and of three threads equally busy one got a third more ticks than another.
// Each thread's own time does follow it, but misses what a thread used after its last tick (a
// thread that lives a few ticks long loses much of its time), which the even share gives back by
// the count of ticks. Each stretch keeps its total to the nanosecond.
void SpreadCpuOverStretches(const int64_t* times, int64_t* cpu_nanos, const int64_t* weights,
                            size_t n, int64_t window_nanos);

// The tick callback registered with the dispatcher; `argument` is the ProfileMonitor.
void ProfilerStartup(int signal, siginfo_t* info, void* ucontext, void* argument);

class ProfileMonitor {
 public:
  static constexpr int kMaxStackFrames = 256;
  static constexpr uint32_t kMinCapacity = 3000;
  static constexpr uint32_t kMaxCapacity = 300000;
  static constexpr int kNumFailureCodes = 17;

  ProfileMonitor(jvmtiEnv* jvmti, int max_frames);
  ProfileMonitor(const ProfileMonitor&) = delete;
  ProfileMonitor& operator=(const ProfileMonitor&) = delete;
  virtual ~ProfileMonitor();

  // Initializes the storage and registers with the dispatcher at `rate` ticks per second; false
  // when running already or when Initialize fails. `options` is borrowed until Stop.
  virtual bool Start(int rate, int duration, ProfilerOptions* options);
  // Sizes and clears the storage for `rate` × `duration` seconds on every CPU context; false for
  // a rate of 0 or less.
  virtual bool Initialize(int rate, int duration, ProfilerOptions* options);
  virtual void Stop();
  // Whether a Start has succeeded with no Stop since.
  bool running() const;
  // Writes the CPU profile of the stored traces to `out`.
  virtual void StacksAsStream(JNIEnv* env, jlong unused, OutputStream* out);
  virtual void VisitAllStacks(StackVisitor* visitor);
  // Frees the storage once no tick writes it any more.
  virtual void DestroyStacks();
  // Appends the gzip-compressed CPU profile of the caller's traces to `buffer`.
  virtual void GetProtoProfile(JNIEnv* env, IOBuffer* buffer, TraceCountMap* counts,
                               TraceLabelMap* labels);
  // One tick, on the interrupted thread.
  virtual void ProfilingHandler(void* ucontext);

  // The sizing step of Initialize with an explicit number of CPU contexts.
  bool BuildStorage(int rate, int duration, int contexts, ProfilerOptions* options);
  // Empties the storage and the counters, keeping the storage.
  void CleanStacks();
  std::unique_ptr<vurevured::profiles::Profile> CreateProfileProto(JNIEnv* env);

  // The ten reported failure texts with their counts.
  core::flat_hash_map<std::string, int> GetProfilerErrors() const;
  // The counts of codes -1 to -16, in that order.
  std::vector<int> GetProfilerErrorCounts() const;
  // The counts of codes 0 to -16, indexed by the negated code.
  std::vector<int> GetFailureCounts() const;
  // The process CPU time the ticks of those codes measured, indexed the same way.
  std::vector<int64_t> GetFailureCpuNanos() const;
  // Whether each tick carries the CPU time since the tick before (see ClaimCpuNanos), rather
  // than counting one interval.
  bool weighs_by_cpu() const { return weigh_by_cpu_; }

  uint32_t capacity() const { return capacity_.load(); }
  uint32_t filled() const { return filled_.load(); }
  uint32_t total_ticks() const { return total_ticks_.load(); }
  int failures(int code) const { return failures_[-code].load(); }
  const JVMPI_CallTrace& slot(uint32_t i) const { return traces_[i]; }
  // The CPU time slot i's tick claimed.
  int64_t slot_cpu_nanos(uint32_t i) const {
    return std::atomic_ref<int64_t>(slot_cpu_[i]).load(std::memory_order_relaxed);
  }
  JVMActivity& activity() { return activity_; }
  int interval_usec() const { return interval_usec_; }
  // The window the storage was sized for.
  int64_t duration_nanos() const { return duration_nanos_; }
  // The real time the stored traces cover: from the start (or, once the ring wrapped, from the
  // oldest kept trace) to the stop, or to now while running; the sized window when never started.
  int64_t CoveredNanos() const;

 protected:
  // Stores `trace` in the next slot of the ring, with the CPU time its tick measured
  // and the CPU time its thread used since its tick before.
  void StoreTrace(const JVMPI_CallTrace& trace, int64_t cpu_nanos = 0,
                  int64_t thread_cpu_nanos = 0);

 private:
  void FreeStorage();
  void CountFailure(int code, int64_t cpu_nanos, int64_t thread_cpu_nanos);
  // Counts a tick in JVM activity `index` with the CPU time it measured.
  void CountActivity(size_t index, int64_t cpu_nanos, int64_t thread_cpu_nanos);
  // Keeps the time and claim of a tick that stores no trace, under `kind` (a failure's negated
  // code, or kNumFailureCodes + an activity's index), so that the profile spreads the CPU time
  // of each stretch over all its ticks and not over the traced ones alone.
  void NoteUntracedTick(int32_t kind, int64_t cpu_nanos, int64_t thread_cpu_nanos);
  // Whether the ticks' claims are the process's, to be shared out when the profile is made.
  bool spreads_claims() const { return weigh_by_cpu_ && !weigh_by_thread_cpu_; }
  // The process CPU time since the last tick that claimed it (or since Start), claimed for this
  // tick; 0 for a tick that read an earlier time than one already claimed. The claims of all
  // ticks add up to the process's CPU time from Start to the last tick.
  int64_t ClaimCpuNanos();
  // The calling thread's CPU time since its tick before (at its first, since Initialize, at most
  // the process's): one thread's timer claims it, a process timer's ticks are weighed by it.
  int64_t ClaimThreadCpuNanos();

  jvmtiEnv* jvmti_;
  int max_frames_;
  std::atomic<uint32_t> capacity_{0};
  mutable core::Mutex mutex_;
  std::atomic<uint32_t> cursor_{0};
  std::atomic<uint32_t> filled_{0};
  // One mapping each: `capacity_` slots, and `capacity_` × `max_frames_` frames (slot i owns
  // frames [i × max_frames_, (i + 1) × max_frames_)). Untouched pages cost nothing.
  JVMPI_CallTrace* traces_ = nullptr;
  JVMPI_CallFrame* frames_ = nullptr;
  // One byte per slot, set while a tick writes the slot: a tick that wrapped around the ring onto a
  // slot another tick still writes drops its trace instead of mixing the two.
  uint8_t* slot_busy_ = nullptr;
  // The time each slot was last written (Unix nanoseconds): the oldest kept trace of a wrapped
  // ring is the one the cursor points at.
  int64_t* slot_nanos_ = nullptr;
  // The process CPU time each slot's tick claimed (used when `weigh_by_cpu_`), and the CPU time
  // its thread used since its tick before (kept only while a process timer's claims are spread).
  int64_t* slot_cpu_ = nullptr;
  int64_t* slot_thread_cpu_ = nullptr;
  // The ticks without a trace, in a ring of their own with the capacity of the trace ring (kept
  // only while a process timer's claims are spread): when each came, what it claimed, its
  // thread's CPU time since its tick before, its kind.
  int64_t* untraced_nanos_ = nullptr;
  int64_t* untraced_cpu_ = nullptr;
  int64_t* untraced_thread_cpu_ = nullptr;
  int32_t* untraced_kind_ = nullptr;
  std::atomic<uint32_t> untraced_cursor_{0};
  std::atomic<uint32_t> untraced_filled_{0};
  size_t storage_capacity_ = 0;  // slots of the current mappings
  JVMActivity activity_;
  std::atomic<uint32_t> total_ticks_{0};
  std::atomic<int> failures_[kNumFailureCodes] = {};
  std::atomic<int64_t> failure_cpu_[kNumFailureCodes] = {};
  // A CPU timer, the process's or one thread's, drives the ticks and every tick counts (no sample
  // filter). Such a timer does not tick once per interval: the kernel checks it at its own tick
  // (4 ms at 250 Hz) and sends one signal however many intervals passed, and a signal still
  // pending swallows the next. With several busy threads or a rate above the kernel's a quarter
  // or more of the CPU went uncounted; each tick therefore carries the CPU time it stands for.
  bool weigh_by_cpu_ = false;
  // The timer is one thread's: its ticks carry that thread's CPU time, not the process's, which
  // other threads' work would swell.
  bool weigh_by_thread_cpu_ = false;
  std::atomic<int64_t> last_cpu_nanos_{0};
  int64_t start_cpu_nanos_ = 0;  // the process CPU time at Initialize
  std::atomic<uint64_t> epoch_{0};  // this profile's, from Initialize
  int interval_usec_ = 0;
  std::atomic<int64_t> start_unix_nanos_{0};  // 0: never started
  std::atomic<int64_t> stop_unix_nanos_{0};   // 0: running or never started
  int64_t duration_nanos_ = 0;
  ProfileHandlerToken* token_ = nullptr;
  ProfilerOptions* options_ = nullptr;
  bool running_ = false;
  // Ticks between their first read of the storage and their last write into it.
  std::atomic<int> ticks_in_flight_{0};
};

// The monitor of a JVM without AsyncGetCallTrace: it never starts and records nothing.
class NoopProfileMonitor : public ProfileMonitor {
 public:
  explicit NoopProfileMonitor(jvmtiEnv* jvmti) : ProfileMonitor(jvmti, 1) {}
  bool Start(int, int, ProfilerOptions*) override { return false; }
  bool Initialize(int, int, ProfilerOptions*) override { return false; }
  void Stop() override {}
  void VisitAllStacks(StackVisitor*) override {}
  void DestroyStacks() override {}
  void GetProtoProfile(JNIEnv*, IOBuffer*, TraceCountMap*, TraceLabelMap*) override {}
  void ProfilingHandler(void*) override {}
};

}  // namespace vurevured_java_agent

extern "C" {
// AsyncGetCallTrace for native code of the process, with `skip` innermost frames left out and
// native unwinding when the thread has no Java stack. 0, or a failure code (-11 when no frame
// remains after `skip`, -13 / -14 when native unwinding failed too).
JNIEXPORT int VornelAsyncGetCallTrace(vornel::javaprofiler::JVMPI_CallTrace* trace, int depth,
                                      void* ucontext, int skip);
}

#endif  // VUREVURED_JAVA_AGENT_PROFILE_MONITOR_H_
