// Contention profiling and synchronisation tracing.
//
// The core library reports contended waits on its mutexes, condition variables and spin locks
// through hooks registered at load here; the combining lock reports through the same entry
// points. Reports are sampled (about one in synch_profile_period) into a contention table keyed by
// call stack, and, with synch_trace_to_file, sampled contended operations are written with their
// stacks to a trace file placed in the logging directories.
//
// Every entry point may run inside a lock's slow path on any thread: locks are only try-locked
// (a busy lock drops the report), and the table path allocates nothing. The sampling words are
// updated without locks; races only perturb sampling.
#ifndef BASE_SYNCHRONIZATION_PROFILING_H_
#define BASE_SYNCHRONIZATION_PROFILING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/internal/spinlock.h"
#include "core/flags/flag.h"

CORE_DECLARE_FLAG(int, synch_profile_period);
CORE_DECLARE_FLAG(int, synch_contend_trace);
CORE_DECLARE_FLAG(int, synch_cv_trace);
CORE_DECLARE_FLAG(std::string, synch_trace_file);
CORE_DECLARE_FLAG(bool, synch_trace_to_file);
CORE_DECLARE_FLAG(int, synch_stack_depth);
CORE_DECLARE_FLAG(int, synch_blocked_threshold_cycles);
CORE_DECLARE_FLAG(bool, synch_use_stack_pointer_for_compression);

namespace base {

// A profile of entries keyed by stack trace; implementations live with the allocator.
class Profile {
 public:
  struct Entry {
    int64_t sum;
    int64_t count;
    int depth;
    void* const* stack;    // `depth` return addresses, innermost first
    uint64_t nextra;       // values the profile's format adds to each entry
    const int64_t* extra;
  };
  virtual ~Profile();
  virtual const char* old_format_title() const = 0;
  virtual void Iterate(void* arg, void (*fn)(void* arg, const Entry& entry)) const = 0;
  virtual int64_t period() const = 0;
  virtual void UnusedKeyMethod();
};

// The core library's hooks (registered at load) and the combining lock's reports.
void SubmitMutexProfileData(int64_t wait_cycles);
void SubmitMutexLockProfileData(const void* lock, int64_t wait_cycles);
void SubmitMutexUnlockProfileData(const void* lock, int64_t wait_cycles, int64_t first_wait_cycles,
                                  int64_t waiter_count);
void SubmitSpinLockProfileData(const void* lock, int64_t wait_cycles);
void SampledTraceMutex(const char* msg, const void* mutex, int64_t wait_cycles);
void SampledTraceCV(const char* msg, const void* cv);

// Records one contended wait of the caller's stack in the contention table.
void RecordContentionzData(int64_t cycles);
// Writes one trace record (message, object, cycles) with the caller's stack.
void Trace(const char* msg, const void* obj, int64_t cycles);

// Delta-contention hooks: nothing is recorded in this system.
void RecordMutexLockProfileData(const void* lock, int period, int64_t cycles);
void RecordMutexUnlockProfileData(const void* lock, int period, int64_t cycles);

namespace internal {

using ProfilingHook = void (*)(const void* lock, int period, int64_t cycles);
// Adds a hook called for each sampled lock (unlock) report; false when 2 are registered already.
bool AddMutexLockProfilingHook(ProfilingHook hook);
bool AddMutexUnlockProfilingHook(ProfilingHook hook);

// The logging directories, handed over by the logging set-up; the trace file goes into the first
// of them where it can be made.
void SetProfilingDirectories(const std::vector<std::string>& directories);

// The contention table: 128 buckets of 8 entries.
inline constexpr int kContentionBuckets = 128;
inline constexpr int kContentionEntriesPerBucket = 8;
inline constexpr int kContentionMaxDepth = 16;

struct ContentionPair {
  int64_t cycles = 0;
  int64_t count = 0;
};
struct ContentionEntry {
  ContentionPair plain;      // reports without a request root identifier
  ContentionPair with_root;  // reports with one
  int depth = 0;             // 0: unused
  void* stack[kContentionMaxDepth] = {};
};

// A contention table keyed by call stack. Recording only try-locks the table (a busy table drops
// the report) and allocates nothing. The process-wide table is ProcessContentionTable(); tests
// make tables of their own, so that the process's real contention cannot disturb them.
class ContentionTable {
 public:
  constexpr ContentionTable() = default;
  ContentionTable(const ContentionTable&) = delete;
  ContentionTable& operator=(const ContentionTable&) = delete;

  // The bucket of a stack.
  static int BucketOf(void* const* stack, int depth);
  // Records one report with the given stack; negative cycles record nothing.
  void Record(void* const* stack, int depth, bool has_root, int64_t cycles);
  // Copies: one bucket's entries, the evicted totals and the running total of reported cycles.
  void CopyBucket(int bucket, ContentionEntry out[kContentionEntriesPerBucket]) const;
  ContentionPair Evicted() const;
  int64_t TotalCycles() const;
  // Whether `lock` is the table's own lock (whose contention is not reported into tables).
  bool IsOwnLock(const void* lock) const { return lock == &lock_; }

 private:
  mutable core::base_internal::SpinLock lock_;
  int64_t total_cycles_ = 0;                                              // guarded by lock_
  ContentionEntry buckets_[kContentionBuckets][kContentionEntriesPerBucket];  // guarded by lock_
  ContentionPair evicted_;                                                // guarded by lock_
};

// The table that the process's contended waits are recorded in.
ContentionTable& ProcessContentionTable();

}  // namespace internal
}  // namespace base

#endif  // BASE_SYNCHRONIZATION_PROFILING_H_
