/*
 * Collects CPU-profile ticks into fixed ring buffers from inside the SIGPROF handler and turns
 * them into a profile afterwards. Start maps the rings and registers ProfilerStartup; a tick then
 * goes through ProfilingHandler, which claims CPU time, walks the Java or native stack and ends in
 * StoreTrace, CountActivity or CountFailure. The handler and the control methods share the rings
 * through atomics, and the storage is unmapped after the published capacity is 0 and the ticks in
 * flight have left. Stop keeps the samples, so CreateProfileProto can read them until the next
 * successful Start replaces the storage. There the claimed CPU time is spread over neighbouring
 * ticks before the samples reach the proto builder.
 */
#include "vurevured/java/agent/profile_monitor.h"

#include <dlfcn.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <map>

#include "base/cpu_id_info.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/time/clock.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/jvm_profile_proto_builder.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/stack_trace.h"
#include "vurevured/java/agent/startup_method_ids.h"
#include "vurevured/profiles/builder.h"

namespace vurevured_java_agent {

using vornel::javaprofiler::ProfileStackTrace;

namespace vm_functions {
// These pointers are looked up by name in the JVMActivity constructor and stay null on a JVM that
// does not export the functions.
const char** (*VornelGetVMActivityTypeTable)(int* size) = nullptr;
int64_t (*VornelGetGCActivityTypeIndex)() = nullptr;
// Called from the signal handler, where activity_.enabled_ stands in for a null check: it can be
// true only when all three functions were found.
int (*VornelGetVMActivityTypeForCurrentThread)() = nullptr;
}  // namespace vm_functions

namespace {

// AsyncGetCallTrace's codes that the profiler treats specially.
constexpr int kGcActive = -2;
// This code and the next do not end a tick: ProfilingHandler goes on to the native stack and
// reports them only if that yields nothing.
constexpr int kUnknownNotJava = -3;
constexpr int kNotWalkableNotJava = -4;
// Returned by VornelAsyncGetCallTrace when the caller's skip count uses up the whole Java trace.
constexpr int kTooFewFrames = -11;
// Also the catch-all: CountFailure books codes beyond its table here, and it is the starting
// reason for a thread that is not attached to the JVM.
constexpr int kNoTrace = -12;
constexpr int kNoEnvNoNativeTrace = -13;
constexpr int kNoJavaNoNativeTrace = -14;
// The stretch of real time over which a process timer's ticks share the CPU time they claimed:
// many kernel ticks long (4 ms at 250 a second), so that which busy thread a tick reached first
// evens out, and short beside the phases of a program.
constexpr int64_t kCpuSpreadWindowNanos = 100 * 1000 * 1000;
// Frames of the signal handling above the interrupted code in a native trace of a tick.
constexpr int kSignalHandlingFrames = 4;

struct ErrorText {
  int code;
  const char* text;
};
// GetProfilerErrors uses the texts as map keys, leading space included, and the negated code as an
// index into failures_. Codes without a row, such as -1, -2 and -11, do not appear in that map.
constexpr ErrorText kErrorTexts[] = {
    {0, " Thread has no Java frames"},
    {-3, " In native code, unknown frame"},
    {-4, " In native code, non-walkable frame (you are likely to get this for native code)"},
    {-5, " In Java code, unknown frame"},
    {-6, " In Java code, non-walkable frame (for example, if the frame is being constructed)"},
    {-7, " Unknown thread state"},
    {-8, " Thread exiting"},
    {-9, " Thread in deoptimization (for dynamic recompilation)"},
    {-10, " Thread in a safepoint (such as a stop-the-world GC)"},
    {-12, " Pure native thread, trace unavailable"},
};

// A null handle gives a null function, so a JVM library that was not found looks the same to the
// caller as a missing symbol.
template <typename F>
F FindJvmFunction(void* handle, const char* name) {
  return handle == nullptr ? nullptr : reinterpret_cast<F>(dlsym(handle, name));
}

// Reserves address space whose pages take memory when first touched, so a large ring costs little
// until ticks fill it. The zero contents matter: a zero busy byte means a free slot and a zero
// num_frames an empty trace. A refused mapping ends the process, so callers need no null check.
void* MapZeroed(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  CHECK(p != MAP_FAILED) << "cannot map " << bytes << " bytes of profile storage";
  return p;
}

// Counts a tick as in flight for as long as it may touch the storage.
class InFlight {
 public:
  // Must be constructed before the tick reads capacity_; DestroyStacks relies on that order to
  // know when it may unmap.
  explicit InFlight(std::atomic<int>* count) : count_(count) { count_->fetch_add(1); }
  // Done in the destructor so that all the early returns of ProfilingHandler count the tick out
  // again.
  ~InFlight() { count_->fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<int>* count_;
};

}  // namespace

// Multiplies by 31 and adds one byte at a time, over the line number and method id of the frames,
// wrapping at 32 bits. env_id is left out, as in EqCallTrace; the two must use the same fields or
// equal traces could land in different buckets. A trace without frames hashes to 1.
size_t HashCallTrace::operator()(const JVMPI_CallTrace* trace) const {
  uint32_t hash = 1;
  for (int i = 0; i < trace->num_frames; ++i) {
    const uint32_t line = static_cast<uint32_t>(trace->frames[i].lineno);
    for (int b = 0; b < 4; ++b) hash = hash * 31 + ((line >> (8 * b)) & 0xFF);
    const uint64_t method = reinterpret_cast<uintptr_t>(trace->frames[i].method_id);
    for (int b = 0; b < 8; ++b) hash = hash * 31 + ((method >> (8 * b)) & 0xFF);
  }
  return hash;
}

// Ignores env_id, so the same stack seen on two threads counts as one key.
bool EqCallTrace::operator()(const JVMPI_CallTrace* a, const JVMPI_CallTrace* b) const {
  if (a->num_frames != b->num_frames) return false;
  for (int i = 0; i < a->num_frames; ++i) {
    if (a->frames[i].lineno != b->frames[i].lineno ||
        a->frames[i].method_id != b->frames[i].method_id) {
      return false;
    }
  }
  return true;
}

// Sets available_ and enabled_ as the last step, once the names and counters exist, so the early
// returns leave the feature off and the handler does not index missing arrays.
JVMActivity::JVMActivity() {
  void* handle = AgentHelperFunctions::GetLibJvmHandle();
  using vm_functions::VornelGetGCActivityTypeIndex;
  using vm_functions::VornelGetVMActivityTypeForCurrentThread;
  using vm_functions::VornelGetVMActivityTypeTable;
  VornelGetVMActivityTypeTable = FindJvmFunction<decltype(VornelGetVMActivityTypeTable)>(
      handle, "VornelGetVMActivityTypeTable");
  VornelGetGCActivityTypeIndex = FindJvmFunction<decltype(VornelGetGCActivityTypeIndex)>(
      handle, "VornelGetGCActivityTypeIndex");
  VornelGetVMActivityTypeForCurrentThread =
      FindJvmFunction<decltype(VornelGetVMActivityTypeForCurrentThread)>(
          handle, "VornelGetVMActivityTypeForCurrentThread");
  // All three are needed together: the table names the counters, the index picks the garbage
  // collection counter, and the third function classifies threads that are not attached.
  if (VornelGetVMActivityTypeTable == nullptr || VornelGetGCActivityTypeIndex == nullptr ||
      VornelGetVMActivityTypeForCurrentThread == nullptr) {
    return;
  }
  int size = 0;
  const char** table = VornelGetVMActivityTypeTable(&size);
  const int64_t gc_index = VornelGetGCActivityTypeIndex();
  // The unsigned comparison covers both ends: an index of -1 turns into 2^64 - 1 and is refused
  // like one past the table. A negative size turns huge as well and can pass, hence the CHECK that
  // follows.
  if (table == nullptr || static_cast<uint64_t>(gc_index) >= static_cast<uint64_t>(size)) {
    LOG(INFO) << "JVMActivity interface isn't working.";
    return;
  }
  CHECK(0 <= size) << "0 <= table_size";
  count_ = static_cast<size_t>(size);
  gc_index_ = gc_index;
  // A null entry becomes an empty name, because a string must not be built from a null pointer.
  for (size_t i = 0; i < count_; ++i) names_.emplace_back(table[i] != nullptr ? table[i] : "");
  // Allocated here, outside any signal, so that CountActivity needs nothing but atomic additions.
  counters_ = std::make_unique<std::atomic<int>[]>(count_);
  cpu_nanos_ = std::make_unique<std::atomic<int64_t>[]>(count_);
  for (size_t i = 0; i < count_; ++i) {
    counters_[i].store(0);
    cpu_nanos_[i].store(0);
  }
  available_ = true;
  enabled_ = true;
}

// Adds one stackless sample per activity name and per failure reason. With cpu_nanos null a value
// is estimated as count times period, so 3 ticks at 10,000,000 ns give 30,000,000; otherwise
// measured time is used. activity_cpu_nanos, if given, takes the place of the activity's own CPU
// totals, which is how CreateProfileProto passes in the spread values.
void AddJVMActivitiesToProto(const JVMActivity& activity, const std::vector<int>& counters,
                             int period, vornel::javaprofiler::ProfileProtoBuilder* builder,
                             const std::vector<int64_t>* cpu_nanos,
                             const std::vector<int64_t>* activity_cpu_nanos) {
  // name: (count, CPU value)
  using Totals = std::map<std::string, std::pair<int64_t, int64_t>>;
  if (activity.enabled_) {
    Totals by_name;
    for (size_t i = 0; i < activity.count_; ++i) {
      const int64_t count = activity.counters_[i].load();
      int64_t cpu = count * period;
      if (cpu_nanos != nullptr) {
        cpu = activity_cpu_nanos != nullptr && i < activity_cpu_nanos->size()
                  ? (*activity_cpu_nanos)[i]
                  : activity.cpu_nanos_[i].load();
      }
      by_name[activity.names_[i]] = {count, cpu};
    }
    for (const auto& [name, totals] : by_name) {
      builder->AddArtificialSample(name, totals.first, totals.second);
    }
  }
  // One sample per reason, so that a profile says why it has no stack for those ticks. Codes
  // that share a name share the sample.
  Totals by_reason;
  // The position in counters is the negated failure code, the layout GetFailureCounts returns.
  for (size_t i = 0; i < counters.size(); ++i) {
    if (counters[i] <= 0) continue;
    // Codes -13 and -14 have the same name, so 2 ticks of one and 3 of the other come out as a
    // single sample with count 5.
    auto& totals = by_reason[UnwalkableName(-static_cast<int>(i))];
    totals.first += counters[i];
    totals.second += cpu_nanos != nullptr && i < cpu_nanos->size()
                         ? (*cpu_nanos)[i]
                         : static_cast<int64_t>(counters[i]) * period;
  }
  for (const auto& [name, totals] : by_reason) {
    builder->AddArtificialSample(name, totals.first, totals.second);
  }
}

namespace {

int64_t CpuClockNanos(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);  // async-signal-safe
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t ProcessCpuNanos() { return CpuClockNanos(CLOCK_PROCESS_CPUTIME_ID); }

// The profile whose tick last ran on this thread, and the thread's CPU time at that tick. Read and
// written only by the thread's own ticks (SIGPROF is blocked while its handler runs); the initial
// TLS model keeps the access free of allocation in the signal handler.
struct ThreadCpuMark {
  // Starts at 0, which matches no profile because epochs are handed out from 1; a thread's first
  // tick is recognised by that mismatch.
  uint64_t epoch;
  int64_t cpu_nanos;
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadCpuMark thread_cpu_mark = {0, 0};

// Epochs of the profiles, so that a mark left by an earlier profile is never taken for this one's.
std::atomic<uint64_t> next_epoch{1};

}  // namespace

// Redistributes CPU time in place, one stretch of ticks at a time, and keeps each stretch's sum. A
// tick receives its weight plus an equal part of what the weights leave over: claims 10, 2, 0 with
// weights 4, 4, 1 total 12 against 9, so everyone gets 1 extra and the result is 5, 5, 2. Null
// weights mean an even split. window_nanos must be above 0, so that a stretch holds at least its
// first tick and the division by count is defined.
void SpreadCpuOverStretches(const int64_t* times, int64_t* cpu_nanos, const int64_t* weights,
                            size_t n, int64_t window_nanos) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Ring order is not time order once the ring has wrapped. Equal times fall back to the index,
  // which makes the result repeatable.
  std::sort(order.begin(), order.end(), [times](size_t a, size_t b) {
    return times[a] != times[b] ? times[a] < times[b] : a < b;
  });
  for (size_t begin = 0; begin < n;) {
    // The window is measured from the stretch's first tick, not from the previous one, so a steady
    // run of ticks cannot stretch it. With 100 ms, ticks at 0, 60 and 99 ms belong together and
    // one at 130 ms opens the next stretch.
    const int64_t opened = times[order[begin]];
    size_t end = begin;
    int64_t total = 0;
    int64_t weight = 0;
    while (end < n && times[order[end]] - opened < window_nanos) {
      // Negative weights count as 0 here and again when the shares are computed; the two places
      // must agree for the shares to add up.
      if (weights != nullptr) weight += std::max<int64_t>(0, weights[order[end]]);
      total += cpu_nanos[order[end++]];
    }
    const int64_t count = static_cast<int64_t>(end - begin);
    // Each tick's thread time, scaled down where the weights exceed the stretch's total, and
    // what they leave of it evenly.
    const bool scaled = weight > total;
    const int64_t even = scaled ? 0 : (total - weight) / count;
    // Tracks what has not been handed out, so that rounding loses nothing: 10 ns over three ticks
    // without weights gives 3 each and leaves 1, ending as 4, 3, 3.
    int64_t rest = total;
    for (size_t k = begin; k < end; ++k) {
      const size_t i = order[k];
      const int64_t own = weights != nullptr ? std::max<int64_t>(0, weights[i]) : 0;
      // When the weights exceed the total they act as proportions: a total of 10 with weights 6
      // and 9 gives 4 and 6. The product is taken in 128 bits because two values of 5 s in
      // nanoseconds already multiply to 2.5e19, beyond int64_t.
      cpu_nanos[i] = scaled ? static_cast<int64_t>(static_cast<__int128>(total) * own / weight)
                            : own + even;
      rest -= cpu_nanos[i];
    }
    // What the rounding down left, less than one nanosecond a tick, goes to the earliest.
    for (size_t k = begin; k < end && rest > 0; ++k, --rest) ++cpu_nanos[order[k]];
    begin = end;
  }
}

// The place in the table is the contract: a name inserted in the middle would relabel all the
// codes after it.
const char* UnwalkableName(int code) {
  // Indexed by the negated code: the walker's codes 0 to -10, then the profiler's own.
  static constexpr const char* kNames[] = {
      "[Not walkable: no Java frames]",
      "[Not walkable: class loading]",
      "[Not walkable: garbage collection]",
      "[Not walkable: native code, unknown frame]",
      "[Not walkable: native code, frame not walkable]",
      "[Not walkable: Java code, unknown frame]",
      "[Not walkable: Java code, frame being built]",
      "[Not walkable: unknown thread state]",
      "[Not walkable: thread exiting]",
      "[Not walkable: deoptimization]",
      "[Not walkable: safepoint, VM operation]",
      "[Not walkable: too few frames]",
      "[Not walkable: walk failed]",
      "[Not walkable: native unwinding failed]",
      "[Not walkable: native unwinding failed]",
  };
  constexpr int kNamed = static_cast<int>(sizeof(kNames) / sizeof(kNames[0]));
  // Positive codes and those past the table share the name of code -12, so AddJVMActivitiesToProto
  // merges them into that sample.
  return code <= 0 && -code < kNamed ? kNames[-code] : "[Not walkable: walk failed]";
}

// Runs inside the signal handler on the interrupted thread. The argument is the monitor passed in
// Start, which must outlive its registration; the destructor ensures that by calling Stop first.
void ProfilerStartup(int, siginfo_t*, void* ucontext, void* argument) {
  static_cast<ProfileMonitor*>(argument)->ProfilingHandler(ucontext);
}

ProfileMonitor::ProfileMonitor(jvmtiEnv* jvmti, int max_frames)
    : jvmti_(jvmti), max_frames_(max_frames) {
  // The frame storage is sized by this number, and a mapping of zero bytes is refused by the
  // kernel.
  CHECK(max_frames_ > 0);
}

// Stop comes first so that no tick is still arriving when the counters are reset and the rings
// unmapped.
ProfileMonitor::~ProfileMonitor() {
  Stop();
  CleanStacks();
  DestroyStacks();
}

bool ProfileMonitor::running() const {
  core::MutexLock lock(&mutex_);
  return running_;
}

// Returns false when a profile is already running, when rate is 0 or less, or when there is no
// profile handler. Once Initialize succeeds the previous profile's samples are gone, even if the
// handler then turns out to be missing.
bool ProfileMonitor::Start(int rate, int duration, ProfilerOptions* options) {
  // Called before the mutex is taken, so that time spent here does not hold up Stop or running().
  AwaitStartupMethodIds();
  core::MutexLock lock(&mutex_);
  if (running_ || !Initialize(rate, duration, options)) return false;
  PersistentData* data = PersistentData::GetData();
  if (data == nullptr || data->profile_handler_ == nullptr) return false;
  running_ = true;
  // The times are set before the callback is registered, since ticks can arrive as soon as it is.
  // A stop time of 0 tells CoveredNanos that the profile is still running.
  start_unix_nanos_.store(core::ToUnixNanos(core::Now()));
  stop_unix_nanos_.store(0);
  token_ = data->profile_handler_->RegisterCallback(ProfilerStartup, this, rate, options_);
  return true;
}

// Prepares all that a tick reads; it must finish before RegisterCallback. Storage comes first,
// because BuildStorage waits out old ticks and clears the counters, and may still refuse the rate.
bool ProfileMonitor::Initialize(int rate, int duration, ProfilerOptions* options) {
  // One signal can reach several busy threads at about the same time, so the ring is sized by the
  // number of hardware threads as well.
  const int contexts = base::NumCPUCores() * base::NumContextsPerCPU();
  if (!BuildStorage(rate, duration, contexts < 2 ? 1 : contexts, options)) return false;
  activity_.enabled_ =
      activity_.available_ && !(options != nullptr && options->disable_jvm_activity);
  // Measured CPU time is not used with a sample filter, since dropped ticks claim nothing and the
  // next accepted one would take their time too. It is not used with a real-time POSIX timer
  // either, whose ticks do not follow CPU use. Those profiles value a sample at one period.
  weigh_by_cpu_ = options == nullptr ||
                  (options->sample_filter == nullptr &&
                   !(options->timer_type == 1 &&
                     options->clock_type == ProfilerOptions::kWallClock));
  // A POSIX timer aimed at one thread measures that thread's clock, so its ticks claim thread time
  // instead of process time.
  weigh_by_thread_cpu_ = weigh_by_cpu_ && options != nullptr && options->timer_type == 1 &&
                         options->thread_id > 0;
  start_cpu_nanos_ = ProcessCpuNanos();
  // The baseline of the first claim; without it the first tick would claim all the CPU time the
  // process had used before the profile.
  last_cpu_nanos_.store(start_cpu_nanos_);
  epoch_.store(next_epoch.fetch_add(1));
  const int64_t seconds = duration;
  constexpr int64_t kNanosPerSecond = 1000000000;
  duration_nanos_ = seconds > INT64_MAX / kNanosPerSecond ? INT64_MAX
                    : seconds < INT64_MIN / kNanosPerSecond ? INT64_MIN
                                                             : seconds * kNanosPerSecond;
  return true;
}

bool ProfileMonitor::BuildStorage(int rate, int duration, int contexts,
                                  ProfilerOptions* options) {
  // A rate of 0 or less has no interval (and no sensible capacity).
  if (rate <= 0) return false;
  // Microseconds between ticks, rounded down: a rate of 100 gives 10000 and a rate of 3 gives
  // 333333. Without the cap a rate above 1,000,000 would give 0, and with it a period of 0.
  interval_usec_ = 1000000 / std::min(rate, ProfileHandler::kMaxFrequency);
  DestroyStacks();
  options_ = options;
  // The product wraps as 32-bit arithmetic does; a wrapped (negative) one counts as large.
  const uint32_t n = static_cast<uint32_t>(rate) * static_cast<uint32_t>(duration) *
                     static_cast<uint32_t>(contexts);
  // Room for one sample per tick and context: 100 a second for 10 s on 8 contexts asks for 8000
  // slots, before the limits apply. Longer profiles wrap and keep the latest samples.
  uint32_t capacity = n < kMaxCapacity ? n : kMaxCapacity;
  if (capacity < kMinCapacity + 1) capacity = kMinCapacity;
  traces_ = static_cast<JVMPI_CallTrace*>(MapZeroed(capacity * sizeof(JVMPI_CallTrace)));
  // One block for all slots: slot i owns the max_frames_ frames that start at i * max_frames_.
  frames_ = static_cast<JVMPI_CallFrame*>(
      MapZeroed(static_cast<size_t>(capacity) * max_frames_ * sizeof(JVMPI_CallFrame)));
  slot_busy_ = static_cast<uint8_t*>(MapZeroed(capacity));
  slot_nanos_ = static_cast<int64_t*>(MapZeroed(capacity * sizeof(int64_t)));
  slot_cpu_ = static_cast<int64_t*>(MapZeroed(capacity * sizeof(int64_t)));
  slot_thread_cpu_ = static_cast<int64_t*>(MapZeroed(capacity * sizeof(int64_t)));
  untraced_nanos_ = static_cast<int64_t*>(MapZeroed(capacity * sizeof(int64_t)));
  untraced_cpu_ = static_cast<int64_t*>(MapZeroed(capacity * sizeof(int64_t)));
  untraced_thread_cpu_ = static_cast<int64_t*>(MapZeroed(capacity * sizeof(int64_t)));
  untraced_kind_ = static_cast<int32_t*>(MapZeroed(capacity * sizeof(int32_t)));
  // Two capacities are kept: this one records the mapped size for madvise and munmap, while
  // capacity_ is what ticks look at. It must be set before CleanStacks, which skips the rings
  // while it is 0.
  storage_capacity_ = capacity;
  CleanStacks();
  // Published last: a tick that sees a capacity other than 0 may write to the rings at once.
  capacity_.store(capacity);
  return true;
}

// Takes no lock and does not wait for ticks. Its callers here run it while capacity_ is 0 or after
// Stop, so no tick is counting meanwhile.
void ProfileMonitor::CleanStacks() {
  if (activity_.enabled_) {
    for (size_t i = 0; i < activity_.count_; ++i) {
      activity_.counters_[i].store(0);
      activity_.cpu_nanos_[i].store(0);
    }
  }
  filled_.store(0);
  cursor_.store(0);
  untraced_filled_.store(0);
  untraced_cursor_.store(0);
  total_ticks_.store(0);
  for (auto& failure : failures_) failure.store(0);
  for (auto& cpu : failure_cpu_) cpu.store(0);
  if (storage_capacity_ == 0) return;
  // Anonymous pages given back read as zero again: every slot and frame buffer starts empty.
  madvise(traces_, storage_capacity_ * sizeof(JVMPI_CallTrace), MADV_DONTNEED);
  madvise(frames_, storage_capacity_ * max_frames_ * sizeof(JVMPI_CallFrame), MADV_DONTNEED);
  madvise(slot_busy_, storage_capacity_, MADV_DONTNEED);
  madvise(slot_nanos_, storage_capacity_ * sizeof(int64_t), MADV_DONTNEED);
  madvise(slot_cpu_, storage_capacity_ * sizeof(int64_t), MADV_DONTNEED);
  madvise(slot_thread_cpu_, storage_capacity_ * sizeof(int64_t), MADV_DONTNEED);
  madvise(untraced_nanos_, storage_capacity_ * sizeof(int64_t), MADV_DONTNEED);
  madvise(untraced_cpu_, storage_capacity_ * sizeof(int64_t), MADV_DONTNEED);
  madvise(untraced_thread_cpu_, storage_capacity_ * sizeof(int64_t), MADV_DONTNEED);
  madvise(untraced_kind_, storage_capacity_ * sizeof(int32_t), MADV_DONTNEED);
}

void ProfileMonitor::DestroyStacks() {
  // Later ticks see 0 and leave the rings alone. This must precede the wait: a tick counts itself
  // in before it reads the capacity, so either it sees the 0 or the loop sees the tick.
  capacity_.store(0);
  // A tick that counted itself in before the capacity went to 0 may still write its slot.
  while (ticks_in_flight_.load() != 0) sched_yield();
  // Back to the start, so that a smaller ring mapped next is not entered with a cursor beyond its
  // end.
  cursor_.store(0);
  filled_.store(0);
  untraced_cursor_.store(0);
  untraced_filled_.store(0);
  FreeStorage();
}

// The lengths must equal those mapped in BuildStorage. Call it through DestroyStacks, which waits
// for the ticks first.
void ProfileMonitor::FreeStorage() {
  if (storage_capacity_ == 0) return;
  munmap(traces_, storage_capacity_ * sizeof(JVMPI_CallTrace));
  munmap(frames_, storage_capacity_ * max_frames_ * sizeof(JVMPI_CallFrame));
  munmap(slot_busy_, storage_capacity_);
  munmap(slot_nanos_, storage_capacity_ * sizeof(int64_t));
  munmap(slot_cpu_, storage_capacity_ * sizeof(int64_t));
  munmap(slot_thread_cpu_, storage_capacity_ * sizeof(int64_t));
  munmap(untraced_nanos_, storage_capacity_ * sizeof(int64_t));
  munmap(untraced_cpu_, storage_capacity_ * sizeof(int64_t));
  munmap(untraced_thread_cpu_, storage_capacity_ * sizeof(int64_t));
  munmap(untraced_kind_, storage_capacity_ * sizeof(int32_t));
  untraced_nanos_ = nullptr;
  untraced_cpu_ = nullptr;
  untraced_thread_cpu_ = nullptr;
  untraced_kind_ = nullptr;
  traces_ = nullptr;
  frames_ = nullptr;
  slot_busy_ = nullptr;
  slot_nanos_ = nullptr;
  slot_cpu_ = nullptr;
  slot_thread_cpu_ = nullptr;
  // Makes a second call return at once instead of unmapping again.
  storage_capacity_ = 0;
}

// May be called repeatedly or without a Start: a null token is skipped and the stop time stays as
// first recorded.
void ProfileMonitor::Stop() {
  core::MutexLock lock(&mutex_);
  if (token_ != nullptr) {
    PersistentData* data = PersistentData::GetData();
    if (data != nullptr && data->profile_handler_ != nullptr) {
      // Returns after the ticks being dispatched have finished, so options_ can be cleared below
      // without a tick still using it.
      data->profile_handler_->UnregisterCallback(token_);
    }
  }
  token_ = nullptr;
  options_ = nullptr;
  if (running_) stop_unix_nanos_.store(core::ToUnixNanos(core::Now()));
  running_ = false;
}

// The real time the kept samples stand for. Once the ring has wrapped, that begins at the oldest
// kept sample and not at Start: a 60 s profile whose ring holds the last 20 s covers 20 s. Before
// any Start it is the configured duration.
int64_t ProfileMonitor::CoveredNanos() const {
  int64_t start = start_unix_nanos_.load();
  if (start == 0) return duration_nanos_;
  const int64_t stop = stop_unix_nanos_.load();
  const int64_t end = stop != 0 ? stop : core::ToUnixNanos(core::Now());
  const uint32_t capacity = capacity_.load();
  if (capacity != 0 && filled_.load() == capacity) {
    // In a full ring the cursor points at the slot to be overwritten next, which is the oldest
    // one.
    const int64_t oldest = std::atomic_ref<int64_t>(slot_nanos_[cursor_.load() % capacity])
                               .load(std::memory_order_relaxed);
    if (oldest > start) start = oldest;
  }
  // These are real-time clock readings, so a clock set back during the profile can put the end
  // before the start; that counts as 0.
  return end > start ? end - start : 0;
}

// The code must be 0 or negative, because its negation is used as an array index.
void ProfileMonitor::CountFailure(int code, int64_t cpu_nanos, int64_t thread_cpu_nanos) {
  if (code < -(kNumFailureCodes - 1)) code = kNoTrace;
  failures_[-code].fetch_add(1, std::memory_order_relaxed);
  failure_cpu_[-code].fetch_add(cpu_nanos, std::memory_order_relaxed);
  NoteUntracedTick(-code, cpu_nanos, thread_cpu_nanos);
}

// The index must be below activity_.count_; ProfilingHandler checks the kind the JVM reports
// before calling.
void ProfileMonitor::CountActivity(size_t index, int64_t cpu_nanos, int64_t thread_cpu_nanos) {
  activity_.counters_[index].fetch_add(1, std::memory_order_relaxed);
  activity_.cpu_nanos_[index].fetch_add(cpu_nanos, std::memory_order_relaxed);
  // Activities are numbered after the failure codes in the shared kind field; CreateProfileProto
  // subtracts kNumFailureCodes to get the index back.
  NoteUntracedTick(kNumFailureCodes + static_cast<int32_t>(index), cpu_nanos, thread_cpu_nanos);
}

void ProfileMonitor::NoteUntracedTick(int32_t kind, int64_t cpu_nanos, int64_t thread_cpu_nanos) {
  // Only a process timer's claims are spread (one thread's are its own).
  if (!spreads_claims()) return;
  const uint32_t capacity = capacity_.load();
  if (capacity == 0) return;
  uint32_t cursor = untraced_cursor_.load(std::memory_order_relaxed);
  // Reserves a slot without a lock. On success cursor still holds the old value, which is this
  // tick's slot: with capacity 4 and cursor 3, the tick takes slot 3 and leaves 0 behind. A failed
  // exchange reloads cursor and tries again.
  while (!untraced_cursor_.compare_exchange_weak(cursor, (cursor + 1) % capacity,
                                                 std::memory_order_relaxed)) {
  }
  uint32_t filled = untraced_filled_.load(std::memory_order_relaxed);
  // Grows up to the capacity and stays there, so readers can take the first filled slots both
  // before and after the ring wraps.
  while (filled < capacity && !untraced_filled_.compare_exchange_weak(
                                  filled, filled + 1, std::memory_order_relaxed)) {
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);  // async-signal-safe
  std::atomic_ref<int64_t>(untraced_nanos_[cursor])
      .store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec,
             std::memory_order_relaxed);
  std::atomic_ref<int64_t>(untraced_cpu_[cursor]).store(cpu_nanos, std::memory_order_relaxed);
  std::atomic_ref<int64_t>(untraced_thread_cpu_[cursor])
      .store(thread_cpu_nanos, std::memory_order_relaxed);
  std::atomic_ref<int32_t>(untraced_kind_[cursor]).store(kind, std::memory_order_relaxed);
}

// Returns the CPU time since the latest claim and moves the mark forward. With the mark at 100,
// readings of 130 and 120 on two threads yield 30 and 0, or 10 and 20 if the lower one gets in
// first; the sum is 30 in both cases.
int64_t ProfileMonitor::ClaimCpuNanos() {
  if (weigh_by_thread_cpu_) return ClaimThreadCpuNanos();
  const int64_t now = ProcessCpuNanos();
  // Ticks on several threads at once read the clock in any order: the latest reading wins, and a
  // tick whose reading is behind it claims nothing, so no time is counted twice.
  int64_t last = last_cpu_nanos_.load(std::memory_order_relaxed);
  while (last < now && !last_cpu_nanos_.compare_exchange_weak(last, now,
                                                              std::memory_order_relaxed)) {
  }
  // After a successful exchange last holds the previous mark; if another tick got ahead, it holds
  // that tick's later reading and the claim is 0.
  return now > last ? now - last : 0;
}

// Must run on the thread being measured, since both the clock and the mark are the calling
// thread's own. It serves as the claim itself for a one-thread timer and as the spreading weight
// for a process timer.
int64_t ProfileMonitor::ClaimThreadCpuNanos() {
  const int64_t now = CpuClockNanos(CLOCK_THREAD_CPUTIME_ID);
  const uint64_t epoch = epoch_.load(std::memory_order_relaxed);
  ThreadCpuMark& mark = thread_cpu_mark;
  int64_t claimed;
  if (mark.epoch == epoch) {
    claimed = now > mark.cpu_nanos ? now - mark.cpu_nanos : 0;
  } else {
    // The first tick: the thread's CPU time since the profile started, at most the process's.
    const int64_t process = ProcessCpuNanos() - start_cpu_nanos_;
    // A thread that had used 5 s before the profile began, in a process that has used 8 ms since,
    // claims 8 ms.
    claimed = std::max<int64_t>(0, std::min(now, process));
  }
  // Written on all paths, so the next tick of this thread in the same profile measures from here.
  mark = {epoch, now};
  return claimed;
}

// Handles one tick on the interrupted thread, inside the signal handler, so it neither locks nor
// allocates. A tick that passes the filter ends in one of three places: a known JVM activity, a
// stored trace, or a failure count that keeps the reason.
void ProfileMonitor::ProfilingHandler(void* ucontext) {
  InFlight in_flight(&ticks_in_flight_);
  total_ticks_.fetch_add(1, std::memory_order_relaxed);
  ProfilerOptions* options = options_;
  // The filter runs before any CPU time is claimed; a dropped tick still counts in total_ticks_.
  if (options != nullptr && options->sample_filter != nullptr &&
      options->sample_filter(options->sample_filter_arg, ucontext) == 0) {
    return;
  }
  const int64_t cpu = weigh_by_cpu_ ? ClaimCpuNanos() : 0;
  // A process timer's claims are shared by the thread time of each tick (see
  // SpreadCpuOverStretches).
  const int64_t thread_cpu = spreads_claims() ? ClaimThreadCpuNanos() : 0;
  // Fixed arrays on the stack, because memory cannot be allocated in a signal handler. The trace
  // is copied into the ring after it proves usable.
  JVMPI_CallFrame java_frames[kMaxStackFrames];
  JVMPI_CallFrame native_frames[kMaxStackFrames];
  JVMPI_CallTrace java_trace = {nullptr, 0, java_frames};
  JVMPI_CallTrace native_trace = {nullptr, 0, native_frames};
  JVMPI_CallTrace* trace = nullptr;
  bool take_native = true;
  int failure = kNoTrace;  // counted when no trace is found
  if (AsyncGetCallTraceCaller::IsCurrentThreadAttached()) {
    AsyncGetCallTraceCaller caller(&java_trace);
    trace = caller.Call(ucontext, 0, kMaxStackFrames);
    const int error = caller.error();
    // Java stacks cannot be walked during a collection, so the tick goes to the JVM's own
    // collection activity if those counters are on, and to failure -2 otherwise.
    if (error == kGcActive) {
      if (activity_.enabled_) {
        CountActivity(static_cast<size_t>(activity_.gc_index_), cpu, thread_cpu);
      } else {
        CountFailure(kGcActive, cpu, thread_cpu);
      }
      return;
    }
    // The remaining negative codes end the tick without trying the native stack, so that the
    // profile shows the reason.
    if (error < 0 && error != kUnknownNotJava && error != kNotWalkableNotJava) {
      CountFailure(error, cpu, thread_cpu);
      return;
    }
    // A thread without Java frames, or in native code the walker cannot place, still has a
    // native stack to show.
    take_native = trace == nullptr;
    // Kept for the case that the native walk finds nothing either, so the tick is reported as 0,
    // -3 or -4 and not as a general failure.
    failure = error;
  } else if (activity_.enabled_) {
    const int kind = vm_functions::VornelGetVMActivityTypeForCurrentThread();
    // A kind outside the table is not an error: the tick falls through to the native stack.
    if (kind >= 0 && static_cast<size_t>(kind) < activity_.count_) {
      CountActivity(static_cast<size_t>(kind), cpu, thread_cpu);
      return;
    }
  }
  if (take_native) {
    NativeStackTrace native(&native_trace);
    trace = native.Get(ucontext, kMaxStackFrames, kSignalHandlingFrames);
  }
  if (trace == nullptr || trace->num_frames <= 0) {
    CountFailure(failure, cpu, thread_cpu);
    return;
  }
  StoreTrace(*trace, cpu, thread_cpu);
}

// Copies a trace into the next ring slot, overwriting the oldest once the ring is full. The
// caller's frames live on the signal handler's stack, so they must be copied before it returns.
void ProfileMonitor::StoreTrace(const JVMPI_CallTrace& trace, int64_t cpu_nanos,
                                int64_t thread_cpu_nanos) {
  uint32_t capacity = capacity_.load();
  if (capacity == 0) return;
  uint32_t cursor = cursor_.load(std::memory_order_relaxed);
  while (!cursor_.compare_exchange_weak(cursor, (cursor + 1) % capacity,
                                        std::memory_order_relaxed)) {
  }
  // A cursor from before a smaller capacity cannot exist: storage changes wait for ticks in
  // flight, and the cursor is reset with it.
  uint32_t filled = filled_.load(std::memory_order_relaxed);
  while (filled < capacity &&
         !filled_.compare_exchange_weak(filled, filled + 1, std::memory_order_relaxed)) {
  }
  // A tick that went a whole ring round while another still writes this slot (it was
  // descheduled in its handler) leaves the slot to it.
  std::atomic_ref<uint8_t> busy(slot_busy_[cursor]);
  // Acquire pairs with the release at the end: a tick that takes the slot over sees the previous
  // writer's stores completed.
  if (busy.exchange(1, std::memory_order_acquire) != 0) return;
  JVMPI_CallTrace* slot = &traces_[cursor];
  // Widened before multiplying, so that the offset into a large ring is not computed in 32 bits.
  JVMPI_CallFrame* buffer = frames_ + static_cast<size_t>(cursor) * max_frames_;
  slot->env_id = trace.env_id;
  slot->num_frames = trace.num_frames;
  slot->frames = buffer;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);  // async-signal-safe
  std::atomic_ref<int64_t>(slot_nanos_[cursor])
      .store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec,
             std::memory_order_relaxed);
  std::atomic_ref<int64_t>(slot_cpu_[cursor]).store(cpu_nanos, std::memory_order_relaxed);
  std::atomic_ref<int64_t>(slot_thread_cpu_[cursor])
      .store(thread_cpu_nanos, std::memory_order_relaxed);
  ProfilerOptions* options = options_;
  if (options != nullptr && options->trace_copier != nullptr) {
    // The slot already has its frame buffer and the full num_frames; the copier has to keep to
    // max_frames_ itself, as writing more would run into the next slot's frames.
    options->trace_copier->CopyTrace(slot, const_cast<JVMPI_CallTrace*>(&trace), max_frames_);
  } else {
    // Frames start at the innermost call, so a deep stack loses its outer end: with a limit of 64,
    // a trace of 100 frames keeps the 64 nearest the interrupted code.
    const int count = std::min(max_frames_, static_cast<int>(trace.num_frames));
    slot->num_frames = count;
    memcpy(buffer, trace.frames, count * sizeof(JVMPI_CallFrame));
  }
  busy.store(0, std::memory_order_release);
}

// Visits slots in ring order, which is not time order after a wrap. The pointers lead into the
// ring itself and end with the storage.
void ProfileMonitor::VisitAllStacks(StackVisitor* visitor) {
  const uint32_t filled = filled_.load();
  for (uint32_t i = 0; i < filled; ++i) visitor->Visit(&traces_[i]);
}

std::vector<int> ProfileMonitor::GetFailureCounts() const {
  std::vector<int> counts;
  for (int code = 0; code < kNumFailureCodes; ++code) counts.push_back(failures_[code].load());
  return counts;
}

std::vector<int64_t> ProfileMonitor::GetFailureCpuNanos() const {
  std::vector<int64_t> nanos;
  for (const auto& cpu : failure_cpu_) nanos.push_back(cpu.load());
  return nanos;
}

// Leaves out code 0, which is no error, so element 0 belongs to code -1; GetFailureCounts starts
// at code 0 instead.
std::vector<int> ProfileMonitor::GetProfilerErrorCounts() const {
  std::vector<int> counts;
  for (int code = 1; code < kNumFailureCodes; ++code) counts.push_back(failures_[code].load());
  return counts;
}

core::flat_hash_map<std::string, int> ProfileMonitor::GetProfilerErrors() const {
  core::flat_hash_map<std::string, int> errors;
  for (const ErrorText& e : kErrorTexts) errors[e.text] = failures_[-e.code].load();
  return errors;
}

// Gives each stored trace its CPU value and adds activities and failures as stackless samples.
// With a process timer, traced and untraced ticks are first spread together in one list: traces at
// 0 to filled - 1, untraced ticks behind them.
std::unique_ptr<vurevured::profiles::Profile> ProfileMonitor::CreateProfileProto(JNIEnv* env) {
  // In nanoseconds. At the lowest rate, 1 a second, this is 1,000,000,000, which still fits an
  // int.
  const int period = interval_usec_ * 1000;
  const uint32_t filled = filled_.load();
  std::vector<ProfileStackTrace> traces(filled);
  // One period per sample is the value that stands when CPU weighing is off.
  std::vector<int64_t> cpu(filled, period);
  std::vector<int64_t> failure_cpu = GetFailureCpuNanos();
  std::vector<int64_t> activity_cpu(activity_.count_);
  for (size_t k = 0; k < activity_.count_; ++k) activity_cpu[k] = activity_.cpu_nanos_[k].load();
  if (weigh_by_cpu_) {
    std::vector<int64_t> times(filled);
    std::vector<int64_t> thread_cpu(filled);
    for (uint32_t i = 0; i < filled; ++i) {
      cpu[i] = std::atomic_ref<int64_t>(slot_cpu_[i]).load(std::memory_order_relaxed);
      times[i] = std::atomic_ref<int64_t>(slot_nanos_[i]).load(std::memory_order_relaxed);
      thread_cpu[i] = std::atomic_ref<int64_t>(slot_thread_cpu_[i]).load(std::memory_order_relaxed);
    }
    // One thread's timer claims that thread's own time: nothing to spread.
    if (!weigh_by_thread_cpu_) {
      // The ticks without a trace share their stretches too: which thread the kernel reached
      // first does not depend on whether its stack can be walked.
      const uint32_t untraced = untraced_filled_.load();
      std::vector<int32_t> kinds(untraced);
      std::vector<int64_t> claims(untraced);
      for (uint32_t j = 0; j < untraced; ++j) {
        times.push_back(
            std::atomic_ref<int64_t>(untraced_nanos_[j]).load(std::memory_order_relaxed));
        // The original claim is kept aside because spreading overwrites cpu, and the difference is
        // needed afterwards.
        claims[j] = std::atomic_ref<int64_t>(untraced_cpu_[j]).load(std::memory_order_relaxed);
        kinds[j] = std::atomic_ref<int32_t>(untraced_kind_[j]).load(std::memory_order_relaxed);
        thread_cpu.push_back(
            std::atomic_ref<int64_t>(untraced_thread_cpu_[j]).load(std::memory_order_relaxed));
        cpu.push_back(claims[j]);
      }
      SpreadCpuOverStretches(times.data(), cpu.data(), thread_cpu.data(), cpu.size(),
                             kCpuSpreadWindowNanos);
      // A kind's total trades the claims of its kept ticks for their shares; ticks the ring
      // dropped keep their claims, so the profile's total stays the process's CPU time.
      for (uint32_t j = 0; j < untraced; ++j) {
        // An untraced tick that claimed 10 ms and is left with 4 changes its kind's total by -6
        // ms; the other ticks of its stretch gain those 6.
        const int64_t change = cpu[filled + j] - claims[j];
        const int32_t kind = kinds[j];
        if (kind >= 0 && kind < kNumFailureCodes) {
          failure_cpu[kind] += change;
        } else if (kind >= kNumFailureCodes &&
                   static_cast<size_t>(kind - kNumFailureCodes) < activity_cpu.size()) {
          activity_cpu[kind - kNumFailureCodes] += change;
        }
      }
      // Drops the untraced tail, so that cpu again matches traces one to one.
      cpu.resize(filled);
    }
  }
  for (uint32_t i = 0; i < filled; ++i) {
    traces[i].metric_value = cpu[i];
    // Points into the ring instead of copying, so the storage must stay mapped until the builder
    // is done.
    traces[i].trace_and_labels.trace = &traces_[i];
  }
  auto builder = JvmProfileProtoBuilder::ForCpu(env, jvmti_, CoveredNanos(), period);
  AddJVMActivitiesToProto(activity_, GetFailureCounts(), period, builder.get(),
                          weigh_by_cpu_ ? &failure_cpu : nullptr, &activity_cpu);
  builder->AddTraces(traces.data(), static_cast<int>(filled));
  return builder->CreateProto();
}

void ProfileMonitor::StacksAsStream(JNIEnv* env, jlong, OutputStream* out) {
  std::unique_ptr<vurevured::profiles::Profile> profile = CreateProfileProto(env);
  JvmProfileProtoBuilder::WriteProfileProto(*profile, out);
}

// Builds a profile from traces the caller has already counted and labelled. Values here are count
// times period, not measured CPU time, and a trace gets one sample per label entry, so one with no
// entries adds none.
void ProfileMonitor::GetProtoProfile(JNIEnv* env, IOBuffer* buffer, TraceCountMap* counts,
                                     TraceLabelMap* labels) {
  const int period = interval_usec_ * 1000;
  auto builder = JvmProfileProtoBuilder::ForCpu(env, jvmti_, CoveredNanos(), period);
  AddJVMActivitiesToProto(activity_, GetFailureCounts(), period, builder.get());
  for (const auto& [trace, unused_count] : *counts) {
    for (const TraceLabelEntry& entry : (*labels)[trace]) {
      ProfileStackTrace sample;
      sample.trace_and_labels.trace = trace;
      // Keys and values are paired by position; when their numbers differ the sample is still
      // added, but without labels.
      if (entry.keys.size() != entry.values.size()) {
        LOG(ERROR) << "Keys size (" << entry.keys.size() << ") not the same as "
                   << " vals size (" << entry.values.size() << ")";
      } else {
        for (size_t i = 0; i < entry.keys.size(); ++i) {
          vornel::javaprofiler::SampleLabel label;
          label.key = entry.keys[i];
          label.str = entry.values[i];
          label.has_str = true;
          sample.trace_and_labels.labels.push_back(std::move(label));
        }
      }
      sample.metric_value = static_cast<int64_t>(entry.count) * period;
      const int64_t count = entry.count;
      builder->AddTraces(&sample, &count, 1);
    }
  }
  std::unique_ptr<vurevured::profiles::Profile> profile = builder->CreateProto();
  std::string bytes;
  vurevured::profiles::Builder::Marshal(*profile, &bytes);
  buffer->AppendStringDestructive(&bytes);
}

}  // namespace vurevured_java_agent

extern "C" {

// Fills trace with the calling thread's stack minus skip frames, trying Java first and then native
// code. Returns the walker's code of 0 or more for a Java trace, 0 for a native one, and otherwise
// -11, -13 or -14 for the reason.
JNIEXPORT int VornelAsyncGetCallTrace(vornel::javaprofiler::JVMPI_CallTrace* trace, int depth,
                                      void* ucontext, int skip) {
  using vurevured_java_agent::AsyncGetCallTraceCaller;
  using vurevured_java_agent::NativeStackTrace;
  AsyncGetCallTraceCaller caller(trace);
  int no_native_code = vurevured_java_agent::kNoEnvNoNativeTrace;
  if (AsyncGetCallTraceCaller::IsCurrentThreadAttached()) {
    vornel::javaprofiler::JVMPI_CallTrace* found = caller.Call(ucontext, 0, depth);
    if (found != nullptr && caller.error() >= 0) {
      // With 10 frames and a skip of 3, 7 remain and are moved to the front; the ranges overlap,
      // hence memmove. A skip of 10 or more leaves an empty trace and no native attempt.
      const int remaining = trace->num_frames - skip;
      if (remaining <= 0) {
        trace->num_frames = 0;
        return vurevured_java_agent::kTooFewFrames;
      }
      memmove(trace->frames, trace->frames + skip,
              remaining * sizeof(vornel::javaprofiler::JVMPI_CallFrame));
      trace->num_frames = remaining;
      return caller.error();
    }
    // Tells the two failures apart: -14 when a Java walk was tried first, -13 when the thread is
    // not attached to the JVM.
    no_native_code = vurevured_java_agent::kNoJavaNoNativeTrace;
  }
  NativeStackTrace native(trace);
  return native.Get(ucontext, depth, skip + 2) != nullptr ? 0 : no_native_code;
}

}  // extern "C"
