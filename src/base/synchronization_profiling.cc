/*
 * Turns reports of contended waits into three outputs: a table of call stacks, calls to registered
 * hooks, and lines in a text trace. Functions registered while the unit loads bring the reports
 * in, and a draw from a shared random word decides which are kept. Kept profile reports go to the
 * table or the hooks; kept trace reports go to Trace, which opens its file on first use. Flag
 * callbacks copy the settings into atomics, so report paths read no flag. Tracing also needs
 * SetProfilingDirectories to have been called while tracing was on.
 */
#include "base/synchronization_profiling.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "base/own_file.h"
#include "base/stack_trace_dump.h"
#include "core/base/internal/cycleclock.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"
#include "core/container/hash.h"
#include "core/debugging/stacktrace.h"
#include "core/strings/str_format.h"
#include "core/synchronization/mutex.h"

namespace {

// Mirrors of the flags, kept by their update callbacks, read without locks on the report paths.
std::atomic<int> profile_period{100};
std::atomic<int> contend_trace{0};
std::atomic<int> cv_trace{0};
// OpenTraceFile also clears this when no file can be opened, so it can be false while its flag is
// still true.
std::atomic<bool> trace_to_file{false};
std::atomic<int> stack_depth{40};
// A mutex or spin lock wait must be strictly longer than this to be traced: at 0, a wait of 0
// cycles leaves no line.
std::atomic<int> blocked_threshold{0};
std::atomic<bool> use_sp_compression{false};

}  // namespace

namespace base {
namespace internal {
void SetTraceFileName(const std::string& name);
}  // namespace internal
}  // namespace base

CORE_FLAG(int, synch_profile_period, 100,
          "if non-zero, collect contended mutex and spinlock stack traces at random with "
          "probability 1/synch_profile_period")
    .OnUpdate([] { profile_period.store(core::GetFlag(FLAGS_synch_profile_period)); });
CORE_FLAG(int, synch_contend_trace, 0,
          "if non-zero, trace contended mutex operations at random with probability "
          "1/synch_contend_trace")
    .OnUpdate([] { contend_trace.store(core::GetFlag(FLAGS_synch_contend_trace)); });
CORE_FLAG(int, synch_cv_trace, 0,
          "if non-zero, trace CondVar operations at random with probability 1/synch_cv_trace")
    .OnUpdate([] { cv_trace.store(core::GetFlag(FLAGS_synch_cv_trace)); });
CORE_FLAG(std::string, synch_trace_file, "vornel_synch.trace",
          "trace file name for synch_contend_trace and synch_cv_trace. If path is not specified, "
          "it will be created in logging directories.")
    .OnUpdate([] { base::internal::SetTraceFileName(core::GetFlag(FLAGS_synch_trace_file)); });
CORE_FLAG(bool, synch_trace_to_file, false, "enable tracing to file")
    .OnUpdate([] { trace_to_file.store(core::GetFlag(FLAGS_synch_trace_to_file)); });
CORE_FLAG(int, synch_stack_depth, 40,
          "on contention, output the top synch_stack_depth activiation records.  Regardless of "
          "the requested synch_stack_depth, never output more than 40.")
    .OnUpdate([] { stack_depth.store(core::GetFlag(FLAGS_synch_stack_depth)); });
CORE_FLAG(int, synch_blocked_threshold_cycles, 0,
          "do not output traces for blocked time less than synch_blocked_threshold_cycles.")
    .OnUpdate([] { blocked_threshold.store(core::GetFlag(FLAGS_synch_blocked_threshold_cycles)); });
CORE_FLAG(bool, synch_use_stack_pointer_for_compression, false,
          "if true, don't output a stack trace if it has a stack pointer for which we have "
          "already outputted the trace.")
    .OnUpdate([] {
      use_sp_compression.store(core::GetFlag(FLAGS_synch_use_stack_pointer_for_compression));
    });

namespace base {

// Both words must start non-zero: Draw maps 0 to 0, and 0 is a multiple of every period, so a word
// stuck at 0 would sample every report.
std::atomic<uint32_t> profiling_rand{1};
std::atomic<uint32_t> trace_rand{1};

namespace internal {

core::base_internal::SpinLock deltacontentionz_lock;

// Constant-initialised: a table this size must not be written by a start-up constructor.
constinit ContentionTable contentionz_data;

// The registration at the end of the unit fills one slot of each array with a hook that does
// nothing, which leaves room for one more.
constexpr int kMaxHooks = 2;
std::atomic<ProfilingHook> mutex_lock_hooks[kMaxHooks];
std::atomic<ProfilingHook> mutex_unlock_hooks[kMaxHooks];

}  // namespace internal

namespace {

using internal::ContentionEntry;
using internal::ContentionPair;

constexpr uint32_t kRandomTap = 0x400007;
constexpr int kMaxTraceDepth = 40;
constexpr int kStackCacheEntries = 256;
constexpr int kStackCacheWays = 4;
constexpr size_t kTraceLineBytes = 1024;

// Steps a shift register and returns the value before the step: a word of 1 returns 1 and becomes
// 2, and 0x80000000 becomes 0x400007. The tap's low bit is set, so a non-zero word never becomes
// 0.
uint32_t Draw(std::atomic<uint32_t>* word) {
  const uint32_t cur = word->load(std::memory_order_relaxed);
  word->store((cur << 1) ^ ((cur & 0x80000000u) != 0 ? kRandomTap : 0),
              std::memory_order_relaxed);
  return cur;
}

// Testing the period first avoids a division by zero and leaves the word untouched when sampling
// is off. Period 1 accepts every draw; period 100 accepts multiples of 100.
bool Sample(std::atomic<uint32_t>* word, int period) {
  return period > 0 && Draw(word) % static_cast<uint32_t>(period) == 0;
}
bool ProfilingSample() { return Sample(&profiling_rand, profile_period.load()); }

void CallHooks(std::atomic<internal::ProfilingHook>* hooks, const void* lock, int64_t cycles) {
  for (int i = 0; i < internal::kMaxHooks; ++i) {
    // Loaded once, so the null test and the call see the same pointer; the acquire pairs with the
    // release store in AddHook.
    internal::ProfilingHook h = hooks[i].load(std::memory_order_acquire);
    if (h != nullptr) h(lock, profile_period.load(), cycles);
  }
}

// Takes the first free slot; slots are never freed. Hooks are not compared, so one added twice
// uses two slots and is called twice per report.
bool AddHook(std::atomic<internal::ProfilingHook>* hooks, internal::ProfilingHook hook) {
  core::base_internal::SpinLockHolder l(&internal::deltacontentionz_lock);
  for (int i = 0; i < internal::kMaxHooks; ++i) {
    if (hooks[i].load(std::memory_order_relaxed) == nullptr) {
      hooks[i].store(hook, std::memory_order_release);
      return true;
    }
  }
  return false;
}

// ---- The trace file ----

// The trace state, guarded by trace_mu (only ever try-locked on the report paths).
core::base_internal::SpinLock trace_mu;
std::vector<std::string>* trace_directories = nullptr;
char trace_file_name[PATH_MAX] = "vornel_synch.trace";
int trace_fd = -1;
uintptr_t stack_trace_cache[kStackCacheEntries];

// Continues after short writes and interrupted calls. On any other error the rest of the text is
// dropped without telling the caller.
void WriteAll(int fd, const char* text, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// A file in a logging directory, which may be shared with other users.
int OpenInDirectory(const char* path) { return OpenOwnFileForWriting(path, 0600); }

void OpenFailed(const char* path) {
  char msg[2 * PATH_MAX + 80];
  const int n = snprintf(msg, sizeof msg,
                         "synchronization.cc: failed to open trace file %s, errno %d\n", path,
                         errno);
  if (n > 0) WriteAll(STDERR_FILENO, msg, std::min(static_cast<size_t>(n), sizeof msg - 1));
}

// trace_mu held. True when the file is open.
bool OpenTraceFile() {
  if (trace_fd >= 0) return true;
  // A name with a slash is used as it stands, with one attempt; a bare name is tried in each
  // directory in turn until one opens.
  if (strchr(trace_file_name, '/') != nullptr) {
    trace_fd = open(trace_file_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (trace_fd < 0) OpenFailed(trace_file_name);
  } else {
    for (const std::string& dir : *trace_directories) {
      char path[2 * PATH_MAX + 2];
      snprintf(path, sizeof path, "%s/%s", dir.substr(0, PATH_MAX).c_str(), trace_file_name);
      errno = 0;
      trace_fd = OpenInDirectory(path);
      if (trace_fd >= 0) break;
      OpenFailed(path);
    }
  }
  // Without this, every later report would try the directories again and repeat the messages.
  if (trace_fd < 0) {
    // The flag itself is left as it is: changing it here could wait on the lock being traced.
    trace_to_file.store(false);
    return false;
  }
  // The map lets the raw addresses in the trace be matched to code later. The callback captures
  // nothing and relies on trace_fd being set by now.
  DumpAddressMap([](const char* text, void*) { WriteAll(trace_fd, text, strlen(text)); }, nullptr);
  char header[80];
  const int n = snprintf(header, sizeof header, "--- Trace: ---\nsampling period = %d\n",
                         std::max(contend_trace.load(), cv_trace.load()));
  WriteAll(trace_fd, header, static_cast<size_t>(n));
  return true;
}

// True when the stack position was in the cache; stores it otherwise.
bool StackPositionSeen(uintptr_t sp) {
  // The low four bits are dropped before the set is chosen: 0x7ffc0010 >> 4 is 0x7ffc001, which
  // modulo 64 is set 1, entries 4 to 7. An entry of 0 is free.
  const size_t group = (sp >> 4) % (kStackCacheEntries / kStackCacheWays);
  uintptr_t* ways = &stack_trace_cache[group * kStackCacheWays];
  for (int i = 0; i < kStackCacheWays; ++i) {
    if (ways[i] == sp) return true;
  }
  for (int i = 0; i < kStackCacheWays; ++i) {
    if (ways[i] == 0) {
      ways[i] = sp;
      return false;
    }
  }
  ways[__rdtsc() % kStackCacheWays] = sp;
  return false;
}

}  // namespace

Profile::~Profile() = default;
void Profile::UnusedKeyMethod() {}

void RecordContentionzData(int64_t cycles) {
  void* stack[internal::kContentionMaxDepth];
  const int depth = core::GetStackTrace(stack, internal::kContentionMaxDepth, 0);
  // No request-tags library is linked into this system: reports carry no root identifier.
  internal::contentionz_data.Record(stack, depth, false, cycles);
}

void Trace(const char* msg, const void* obj, int64_t cycles) {
  // Waiting here could deadlock, since the thread may be inside a lock's slow path; a busy lock
  // loses the line instead.
  if (!trace_mu.TryLock()) return;
  // The order matters, because OpenTraceFile dereferences trace_directories. The switch is read
  // again under the lock, as another thread may have failed to open the file since the caller
  // looked.
  if (trace_directories == nullptr || !trace_to_file.load() || !OpenTraceFile()) {
    trace_mu.Unlock();
    return;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const double seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  char line[kTraceLineBytes];
  int len;
  // The seconds with a decimal point whatever the locale, which the JVM sets from the environment.
  if (use_sp_compression.load() && StackPositionSeen(sp)) {
    // The short form has no message, object, thread or frames. The number before the @ ties it to
    // the earlier full line for this stack position.
    len = core::SnprintF(line, sizeof line, "%17.6f %lld %lu @\n", seconds,
                         static_cast<long long>(cycles), static_cast<unsigned long>(sp));
  } else {
    len = core::SnprintF(line, sizeof line, "%17.6f %s  obj %p thread %lu %lld %lu @", seconds,
                         msg, obj, static_cast<unsigned long>(pthread_self()),
                         static_cast<long long>(cycles), static_cast<unsigned long>(sp));
    void* stack[kMaxTraceDepth];
    // The clamp keeps a flag value above 40 from overrunning the array and turns a negative one
    // into 0.
    const int depth =
        core::GetStackTrace(stack, std::clamp(stack_depth.load(), 0, kMaxTraceDepth), 2);
    // Stopping at 1000 leaves room to finish: 999 bytes used, a tab, an address of up to 18
    // characters and the newline come to 1019 of 1024.
    for (int i = 0; i < depth && len < static_cast<int>(sizeof line) - 24; ++i) {
      len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "\t%p", stack[i]);
    }
    len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "\n");
  }
  WriteAll(trace_fd, line, std::min(static_cast<size_t>(len), sizeof line - 1));
  trace_mu.Unlock();
}

// Mutex waits reach the table and the hooks through separate submit functions, each with its own
// draw, so a wait may be kept by one and not the other.
void SubmitMutexProfileData(int64_t wait_cycles) {
  if (ProfilingSample()) RecordContentionzData(wait_cycles);
}

void SubmitMutexLockProfileData(const void* lock, int64_t wait_cycles) {
  if (ProfilingSample()) CallHooks(internal::mutex_lock_hooks, lock, wait_cycles);
}

void SubmitMutexUnlockProfileData(const void* lock, int64_t wait_cycles, int64_t, int64_t) {
  if (ProfilingSample()) CallHooks(internal::mutex_unlock_hooks, lock, wait_cycles);
}

void SubmitSpinLockProfileData(const void* lock, int64_t wait_cycles) {
  // Reporting on one of these locks would lead back into the code that uses them, so their
  // contention is dropped before anything else.
  if (lock == &trace_mu || internal::contentionz_data.IsOwnLock(lock) ||
      lock == &internal::deltacontentionz_lock) {
    return;
  }
  if (trace_to_file.load() && wait_cycles > blocked_threshold.load() && contend_trace.load() != 0 &&
      Sample(&trace_rand, contend_trace.load())) {
    Trace("slow release", lock, wait_cycles);
  }
  // One draw covers both the table and the hooks here. Spin locks reach only the unlock hooks.
  if (ProfilingSample()) {
    RecordContentionzData(wait_cycles);
    CallHooks(internal::mutex_unlock_hooks, lock, wait_cycles);
  }
}

void SampledTraceMutex(const char* msg, const void* mutex, int64_t wait_cycles) {
  if (trace_to_file.load() && wait_cycles > blocked_threshold.load() && contend_trace.load() != 0 &&
      Sample(&trace_rand, contend_trace.load())) {
    Trace(msg, mutex, wait_cycles);
  }
}

void SampledTraceCV(const char* msg, const void* cv) {
  if (trace_to_file.load() && cv_trace.load() != 0 && Sample(&trace_rand, cv_trace.load())) {
    // No wait is measured here, so the cycles column holds half the time stamp counter; halving
    // keeps it within a signed 64-bit integer.
    Trace(msg, cv, static_cast<int64_t>(__rdtsc() / 2));
  }
}

void RecordMutexLockProfileData(const void*, int, int64_t) {}
void RecordMutexUnlockProfileData(const void*, int, int64_t) {}

namespace internal {

// Names are cut to PATH_MAX - 1 bytes. Once the trace file is open a new name has no effect, since
// OpenTraceFile returns early.
void SetTraceFileName(const std::string& name) {
  core::base_internal::SpinLockHolder l(&trace_mu);
  snprintf(trace_file_name, sizeof trace_file_name, "%s", name.c_str());
}

bool AddMutexLockProfilingHook(ProfilingHook hook) { return AddHook(mutex_lock_hooks, hook); }
bool AddMutexUnlockProfilingHook(ProfilingHook hook) { return AddHook(mutex_unlock_hooks, hook); }

void SetProfilingDirectories(const std::vector<std::string>& directories) {
  auto* copy = new std::vector<std::string>(directories);  // allocated outside the spin lock
  core::base_internal::SpinLockHolder l(&trace_mu);
  // Only the first list handed over with tracing on and a file name set is kept. One that comes
  // while tracing is off is discarded, so turning tracing on later writes nothing until a list is
  // handed over again.
  if (!trace_to_file.load() || trace_file_name[0] == '\0' || trace_directories != nullptr) {
    delete copy;
    return;
  }
  trace_directories = copy;
}

// Hashes the raw bytes of the addresses, so their order counts. The depth must not be negative;
// Record clamps it first.
int ContentionTable::BucketOf(void* const* stack, int depth) {
  const std::string_view bytes(reinterpret_cast<const char*>(stack),
                               static_cast<size_t>(depth) * sizeof(void*));
  return static_cast<int>(core::Hash<std::string_view>()(bytes) % kContentionBuckets);
}

void ContentionTable::Record(void* const* stack, int depth, bool has_root, int64_t cycles) {
  // Deeper stacks are cut to 16 frames, so stacks that differ only beyond that share an entry.
  depth = std::clamp(depth, 0, kContentionMaxDepth);
  const int bucket = BucketOf(stack, depth);
  if (!lock_.TryLock()) return;
  if (cycles >= 0) {
    // The total stays equal to the cycles in all entries plus evicted_.cycles: a report is added
    // to one entry, and replacing an entry moves its sums to evicted_.
    total_cycles_ += cycles;
    ContentionEntry* entries = buckets_[bucket];
    ContentionEntry* found = nullptr;
    for (int i = 0; i < kContentionEntriesPerBucket && found == nullptr; ++i) {
      ContentionEntry& e = entries[i];
      // Depth is compared as well, so a stack does not match a longer one that begins with it.
      // Depth 0 marks an unused entry and never matches.
      if (e.depth == depth && depth > 0 &&
          memcmp(e.stack, stack, static_cast<size_t>(depth) * sizeof(void*)) == 0) {
        found = &e;
      }
    }
    if (found == nullptr) {
      found = &entries[0];
      for (int i = 1; i < kContentionEntriesPerBucket; ++i) {
        const ContentionEntry& e = entries[i];
        // An unused entry sums to 0 and so goes before any entry with cycles; ties keep the lower
        // index. Among sums 50, 30, 21 and 40 the entry with 21 is replaced, however small the new
        // report is.
        if (e.plain.cycles + e.with_root.cycles < found->plain.cycles + found->with_root.cycles) {
          found = &entries[i];
        }
      }
      evicted_.cycles += found->plain.cycles + found->with_root.cycles;
      evicted_.count += found->plain.count + found->with_root.count;
      *found = ContentionEntry();
      found->depth = depth;
      memcpy(found->stack, stack, static_cast<size_t>(depth) * sizeof(void*));
    }
    ContentionPair& pair = has_root ? found->with_root : found->plain;
    pair.cycles += cycles;
    pair.count += 1;
  }
  lock_.Unlock();
}

void ContentionTable::CopyBucket(int bucket,
                                 ContentionEntry out[kContentionEntriesPerBucket]) const {
  core::base_internal::SpinLockHolder l(&lock_);
  for (int i = 0; i < kContentionEntriesPerBucket; ++i) out[i] = buckets_[bucket][i];
}

ContentionPair ContentionTable::Evicted() const {
  core::base_internal::SpinLockHolder l(&lock_);
  return evicted_;
}

// Each getter locks for itself, so this total may not match separately copied entries and evicted
// sums while reports are coming in.
int64_t ContentionTable::TotalCycles() const {
  core::base_internal::SpinLockHolder l(&lock_);
  return total_cycles_;
}

ContentionTable& ProcessContentionTable() { return contentionz_data; }

}  // namespace internal

namespace {

// Registration with the core library when the unit loads.
[[maybe_unused]] const bool registered = [] {
  core::base_internal::RegisterSpinLockProfiler(&SubmitSpinLockProfileData);
  core::RegisterMutexProfiler(&SubmitMutexProfileData);
  core::RegisterMutexLockProfiler(
      [](const core::Mutex* mu, int64_t cycles) { SubmitMutexLockProfileData(mu, cycles); });
  core::RegisterMutexUnlockProfiler(
      [](const core::Mutex* mu, int64_t cycles, int64_t first, int waiters) {
        SubmitMutexUnlockProfileData(mu, cycles, first, waiters);
      });
  core::RegisterMutexTracer(&SampledTraceMutex);
  core::RegisterCondVarTracer(&SampledTraceCV);
  // Fails only when both slots are already taken at this point, which ends the process.
  if (!internal::AddMutexLockProfilingHook(&RecordMutexLockProfileData)) {
    RAW_LOG(FATAL, "Check %s failed: %s",
            "base::internal::AddMutexLockProfilingHook( &base::RecordMutexLockProfileData)",
            "Failed to add lock hook");
  }
  if (!internal::AddMutexUnlockProfilingHook(&RecordMutexUnlockProfileData)) {
    RAW_LOG(FATAL, "Check %s failed: %s",
            "base::internal::AddMutexUnlockProfilingHook( &base::RecordMutexUnlockProfileData)",
            "Failed to add unlock hook");
  }
  return true;
}();

}  // namespace
}  // namespace base

// Referenced by the base library's link options, so that the hooks are always registered.
extern "C" const int VornelRuntimeSynchronizationProfilingLinked = 1;
