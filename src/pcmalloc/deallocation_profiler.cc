/*
 * Follows sampled heap objects from allocation to free and turns their lifetimes into a profile.
 * Starting a recording links a profiler into a shared list and seeds it with objects sampled
 * earlier; the list then passes malloc and free reports to the linked profilers under one lock. A
 * profiler keeps live objects in a map keyed by handle, and a free moves the object's record into
 * a table that groups equal allocation and deallocation pairs. Stopping unlinks the profiler
 * first, adds the objects still live, then hands the table over as the profile, whose samples are
 * computed when it is iterated.
 */
#include "pcmalloc/deallocation_profiler.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "core/base/internal/low_level_alloc.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/sysinfo.h"
#include "core/container/flat_hash_map.h"
#include "core/container/hash.h"
#include "core/debugging/stacktrace.h"
#include "core/time/clock.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/internal/percpu.h"
#include "pcmalloc/sampler.h"

// The thread layers' request contexts. A program without them runs outside any context.
namespace base {
// Weak, so the program links without a definition; the address is then null and must be tested
// before a call.
__attribute__((weak)) uint64_t GetNorvikRootIdentifierSignalSafe();
}  // namespace base

namespace pcmalloc {
namespace deallocationz {

using pcmalloc_internal::StackTrace;

namespace {

// The calling thread's CPU: from its restartable-sequence area when it has one.
int32_t CurrentCpuForLifetimes() {
  const int32_t cpu = base::subtle::percpu::RseqCpuId(
      pcmalloc_internal::subtle::percpu::CurrentArea());
  // A negative id means the thread has no usable CPU number in that area, so the kernel is asked
  // instead.
  if (cpu >= 0) return cpu;
  return sched_getcpu();
}

// Returns 0 when no context function is linked in. AddTrace treats a 0 on either side as an
// unknown context.
uint64_t CurrentContextForLifetimes() {
  return &base::GetNorvikRootIdentifierSignalSafe != nullptr
             ? base::GetNorvikRootIdentifierSignalSafe()
             : 0;
}

// The match cases: same CPU, same thread, and the context (0 different, 1 same, 2 unknown).
struct LifetimeCase {
  bool cpu_matched;
  bool thread_matched;
  int context;
};
constexpr int kContextDifferent = 0;
constexpr int kContextSame = 1;
constexpr int kContextUnknown = 2;

// Maps a case to a distinct slot from 0 to 11. Same CPU, different thread and unknown context give
// 3 * (2 * 1 + 0) + 2 = 8. The context constants must stay within 0 to 2, or the slots would
// overlap.
constexpr int LifetimeCaseIndex(bool cpu_matched, bool thread_matched, int context) {
  return 3 * (2 * static_cast<int>(cpu_matched) + static_cast<int>(thread_matched)) + context;
}

// The order in which the table reports the cases.
constexpr LifetimeCase kAllCases[kNumLifetimeCases] = {
    {false, false, kContextUnknown},   {false, true, kContextUnknown},
    {true, false, kContextUnknown},    {true, true, kContextUnknown},
    {false, false, kContextDifferent}, {false, true, kContextDifferent},
    {true, false, kContextDifferent},  {true, true, kContextDifferent},
    {false, false, kContextSame},      {false, true, kContextSame},
    {true, false, kContextSame},       {true, true, kContextSame},
};

}  // namespace

constinit core::base_internal::SpinLock LifetimeArena::arena_lock_;
constinit core::base_internal::LowLevelAlloc::Arena* LifetimeArena::arena_ = nullptr;
constinit int32_t LifetimeArena::refcount_ = 0;

// The first reference creates the arena and the last one deletes it; the count and the pointer
// change together under the lock.
LifetimeArena::LowLevelArenaReference::LowLevelArenaReference() {
  core::base_internal::SpinLockHolder h(&arena_lock_);
  if (refcount_++ == 0) {
    if (arena_ != nullptr) RAW_LOG(FATAL, "Check failed: arena_ == nullptr");
    arena_ = core::base_internal::LowLevelAlloc::NewArena(0);
  }
}

LifetimeArena::LowLevelArenaReference::~LowLevelArenaReference() {
  core::base_internal::SpinLockHolder h(&arena_lock_);
  if (--refcount_ == 0) {
    // DeleteArena refuses while blocks are still allocated, so memory taken from the arena must be
    // freed before the last reference goes.
    if (!core::base_internal::LowLevelAlloc::DeleteArena(arena_)) {
      RAW_LOG(FATAL, "Check failed: core::base_internal::LowLevelAlloc::DeleteArena(arena_)");
    }
    arena_ = nullptr;
  }
}

// Reads arena_ without the lock, so the caller must hold an arena reference, which keeps the
// pointer set and unchanged. LowLevelAlloc gets its memory without malloc, so this does not
// re-enter the allocator being profiled.
void* LifetimeArena::Allocate(size_t bytes) {
  return core::base_internal::LowLevelAlloc::AllocWithArena(bytes, arena_);
}

void LifetimeArena::Free(void* p) { core::base_internal::LowLevelAlloc::Free(p); }

// Folds one finished or still live object into the running statistics of its stack pair.
// Individual lifetimes are not kept, so memory grows with the number of distinct pairs, not of
// objects.
void DeallocationStackTraceTable::AddTrace(const DeallocationSampleRecord& alloc,
                                           const DeallocationSampleRecord& dealloc) {
  LifetimeKey key;
  key.alloc = alloc;
  key.dealloc = dealloc;
  LifetimeValue& v = table_[key];
  const double lifetime_ns = core::ToDoubleNanoseconds(dealloc.time - alloc.time);
  int context = kContextUnknown;
  if (alloc.context != 0 && dealloc.context != 0) {
    context = alloc.context == dealloc.context ? kContextSame : kContextDifferent;
  }
  const int i = LifetimeCaseIndex(alloc.cpu == dealloc.cpu, alloc.thread == dealloc.thread,
                                  context);
  const double n = v.counts[i] + 1;
  // Running mean: lifetimes of 100 ns and then 300 ns give 100, then 100 + 200 / 2 = 200. With n =
  // 1 the result is the lifetime itself.
  const double new_mean = v.mean[i] + (lifetime_ns - v.mean[i]) / n;
  v.variance_sum[i] += (new_mean - v.mean[i]) * (lifetime_ns - new_mean);
  v.mean[i] = new_mean;
  v.min[i] = std::min(v.min[i], lifetime_ns);
  v.max[i] = std::max(v.max[i], lifetime_ns);
  v.counts[i] = n;
}

// Emits one sample for the allocation side of each non-empty case and, if there was a
// deallocation, a second one for that side with the same profile_id.
void DeallocationStackTraceTable::Iterate(
    const std::function<void(const Profile::Sample&)>& f) const {
  int64_t pair_id = 0;
  for (const auto& [key, value] : table_) {
    const DeallocationSampleRecord& a = key.alloc;
    const DeallocationSampleRecord& d = key.dealloc;
    const double size = static_cast<double>(a.allocated_size);
    for (const LifetimeCase& c : kAllCases) {
      const int i = LifetimeCaseIndex(c.cpu_matched, c.thread_matched, c.context);
      const double count = value.counts[i];
      if (count == 0) continue;
      // Scales the sampled count to estimated objects. Rounding to whole bytes comes before the
      // ceiling: count 1, allocation_count 2.5 and size 8 give 20 bytes, 20 / 8 = 2.5, so 3
      // objects and a sum of 24. A zero size yields 0 objects instead of a division by zero.
      const int64_t objects =
          size == 0 ? 0
                    : static_cast<int64_t>(std::ceil(
                          static_cast<double>(std::lround(count * a.allocation_count * size)) /
                          size));
      Profile::Sample s;
      s.sum = objects * static_cast<int64_t>(a.allocated_size);
      s.count = objects;
      s.requested_size = a.requested_size;
      s.requested_alignment = a.requested_alignment;
      s.allocated_size = a.allocated_size;
      s.profile_id = ++pair_id;
      // An empty deallocation stack marks an object that was still live at the stop.
      s.is_censored = d.depth == 0;
      s.avg_lifetime = internal::LifetimeNsToBucketedDuration(value.mean[i]);
      s.stddev_lifetime = internal::LifetimeNsToBucketedDuration(
          std::sqrt(std::max(value.variance_sum[i] / count, 0.0)));
      s.min_lifetime = internal::LifetimeNsToBucketedDuration(value.min[i]);
      s.max_lifetime = internal::LifetimeNsToBucketedDuration(value.max[i]);
      s.guarded_status = -100;
      // Without a deallocation there is no second CPU or thread to compare, so these fields are
      // left as they were.
      if (d.depth != 0) {
        s.allocator_deallocator_cpu_matched = c.cpu_matched;
        s.allocator_deallocator_thread_matched = c.thread_matched;
      }
      if (c.context != kContextUnknown) {
        s.allocator_deallocator_context_matched = c.context == kContextSame;
      }
      s.depth = a.depth;
      std::copy(a.stack, a.stack + a.depth, s.stack);
      f(s);
      if (d.depth == 0) continue;
      // The negative count tells the deallocation sample from its allocation partner; the other
      // statistics carry over unchanged.
      s.count = -objects;
      s.depth = d.depth;
      // Clears allocation frames that a shorter deallocation stack would leave behind: after
      // depths 5 and 3, entries 3 and 4 would otherwise be stale.
      std::fill(s.stack, s.stack + kMaxStackDepth, nullptr);
      std::copy(d.stack, d.stack + d.depth, s.stack);
      f(s);
    }
  }
}

// One running recording.
class DeallocationProfiler {
 public:
  explicit DeallocationProfiler(DeallocationProfilerList* list)
      : list_(list), table_(std::make_unique<DeallocationStackTraceTable>()) {
    // Must come after the members are built, because Add calls ReportMalloc on this object at
    // once.
    list_->Add(this);
  }
  ~DeallocationProfiler() {
    // A recording dropped without Stop must still leave the list, or later reports would reach a
    // deleted profiler.
    if (table_ != nullptr) (void)Stop();
  }
  DeallocationProfiler(const DeallocationProfiler&) = delete;
  DeallocationProfiler& operator=(const DeallocationProfiler&) = delete;

  // Callers hold the list's lock.
  void ReportMalloc(const StackTrace& t);
  void ReportFree(int64_t handle);

  Profile Stop();

 private:
  friend class DeallocationProfilerList;

  using LiveMap =
      core::flat_hash_map<int64_t, DeallocationSampleRecord, core::Hash<int64_t>,
                          std::equal_to<int64_t>,
                          LifetimeAllocAdaptor<std::pair<const int64_t, DeallocationSampleRecord>>>;

  // Declared before the map so that it is built first and destroyed last; the arena reference thus
  // covers the map's whole life.
  LifetimeArena::LowLevelArenaReference arena_reference_;
  DeallocationProfiler* next_ = nullptr;
  DeallocationProfilerList* list_;
  LiveMap live_allocations_;
  // Null once Stop has handed the table to the profile, which is how a stopped recording is
  // recognised.
  std::unique_ptr<DeallocationStackTraceTable> table_;
};

// Stores the allocation side under its handle. A handle already present is overwritten, not
// counted twice.
void DeallocationProfiler::ReportMalloc(const StackTrace& t) {
  DeallocationSampleRecord& r = live_allocations_[t.handle];
  // Estimates how many allocations this sample stands for: weight 4096 and asked size 1023 give
  // 4096 / 1024 = 4. The added 1 also keeps a zero-byte request from dividing by zero.
  r.allocation_count =
      static_cast<double>(t.weight) / (static_cast<double>(t.asked_size) + 1.0);
  r.requested_size = t.asked_size;
  r.requested_alignment = t.asked_alignment;
  r.allocated_size = t.occupied_size;
  // Deeper stacks are cut to the record's fixed array, keeping the first frames.
  r.depth = static_cast<int32_t>(std::min<uint64_t>(t.frame_count, kMaxStackDepth));
  std::copy(t.frames, t.frames + r.depth, r.stack);
  r.time = t.sampled_at;
  r.cpu = CurrentCpuForLifetimes();
  r.thread = static_cast<int32_t>(core::base_internal::GetTID());
  r.context = CurrentContextForLifetimes();
}

void DeallocationProfiler::ReportFree(int64_t handle) {
  auto it = live_allocations_.find(handle);
  // This recording is not following the object, so there is no lifetime to compute.
  if (it == live_allocations_.end()) return;
  // Copied, not referenced, because the erase destroys the map entry.
  const DeallocationSampleRecord alloc = it->second;
  live_allocations_.erase(it);
  DeallocationSampleRecord dealloc;
  dealloc.allocation_count = 0;
  dealloc.requested_size = alloc.requested_size;
  dealloc.requested_alignment = alloc.requested_alignment;
  dealloc.allocated_size = alloc.allocated_size;
  // The skip count of 1 leaves this function's own frame out of the stack.
  dealloc.depth = core::GetStackTrace(dealloc.stack, kMaxStackDepth, 1);
  dealloc.time = core::Now();
  dealloc.cpu = CurrentCpuForLifetimes();
  dealloc.thread = static_cast<int32_t>(core::base_internal::GetTID());
  dealloc.context = CurrentContextForLifetimes();
  table_->AddTrace(alloc, dealloc);
}

Profile DeallocationProfiler::Stop() {
  if (table_ == nullptr) return Profile();
  // Reports arrive under the list's lock, so once unlinked the profiler gets no more of them, and
  // the map and table can be used below without that lock.
  list_->Remove(this);
  const core::Time stop = core::Now();
  table_->set_stop_time(stop);
  // Objects still live count with the lifetime they reached and no deallocation side.
  DeallocationSampleRecord still_live;
  // No real CPU has this number, so a still live object does not appear to match one.
  still_live.cpu = -1;
  still_live.time = stop;
  for (const auto& [handle, record] : live_allocations_) table_->AddTrace(record, still_live);
  live_allocations_.clear();
  return Profile(std::move(table_));
}

// Holds the lock through the seeding, so reports from other threads wait until the existing
// objects are in the map.
void DeallocationProfilerList::Add(DeallocationProfiler* profiler) {
  core::base_internal::SpinLockHolder h(&lock_);
  profiler->next_ = first_;
  __atomic_store_n(&first_, profiler, __ATOMIC_RELAXED);
  // Objects sampled before the recording started are followed too.
  pcmalloc_internal::sampled_allocation_recorder().Iterate(
      [profiler](const pcmalloc_internal::SampledAllocation& s) {
        // Calls the profiler directly: going through the list's ReportMalloc would take the same
        // non-recursive lock again and hang.
        profiler->ReportMalloc(s.trace);
      });
}

// Walks the links rather than the nodes, so the head and a middle entry are unlinked the same way.
// A profiler that is not in the list ends the program.
void DeallocationProfilerList::Remove(DeallocationProfiler* profiler) {
  core::base_internal::SpinLockHolder h(&lock_);
  DeallocationProfiler** link = &first_;
  while (*link != profiler) {
    if (*link == nullptr) RAW_LOG(FATAL, "Check failed: cur != nullptr");
    link = &(*link)->next_;
  }
  __atomic_store_n(link, profiler->next_, __ATOMIC_RELAXED);
  profiler->next_ = nullptr;
}

// Each running recording gets its own record, so overlapping recordings can start and stop
// independently.
void DeallocationProfilerList::ReportMalloc(const StackTrace& trace) {
  core::base_internal::SpinLockHolder h(&lock_);
  for (DeallocationProfiler* p = first_; p != nullptr; p = p->next_) p->ReportMalloc(trace);
}

void DeallocationProfilerList::ReportFree(int64_t handle) {
  core::base_internal::SpinLockHolder h(&lock_);
  for (DeallocationProfiler* p = first_; p != nullptr; p = p->next_) p->ReportFree(handle);
}

DeallocationSample::DeallocationSample(DeallocationProfilerList* list)
    : profiler_(new DeallocationProfiler(list)) {}

// If Stop already ran, the pointer is null and this does nothing; otherwise the recording ends and
// its data is discarded.
DeallocationSample::~DeallocationSample() { delete profiler_; }

Profile DeallocationSample::Stop() && {
  if (profiler_ == nullptr) return Profile();
  Profile profile = profiler_->Stop();
  // The profile owns the table by now, so its data outlives the profiler. A second Stop finds null
  // and returns an empty profile.
  delete profiler_;
  profiler_ = nullptr;
  return profile;
}

DeallocationProfilerList& deallocation_samples() {
  // Constant-initialised, so the list is usable even before dynamic initialisers have run.
  static constinit DeallocationProfilerList list;
  return list;
}

namespace internal {

// Rounds down to a power of ten below one millisecond and to whole milliseconds above: 4,500 ns
// becomes 1 us, 2,700,000 ns becomes 2 ms. Anything under 10 ns, including zero and negative
// values, becomes 1 ns.
core::Duration LifetimeNsToBucketedDuration(double lifetime_ns) {
  constexpr double kNanosPerMilli = 1e6;
  if (lifetime_ns < 10) return core::Nanoseconds(1);
  if (lifetime_ns < 100) return core::Nanoseconds(10);
  if (lifetime_ns < 1000) return core::Nanoseconds(100);
  if (lifetime_ns < 10000) return core::Microseconds(1);
  if (lifetime_ns < 100000) return core::Microseconds(10);
  if (lifetime_ns < kNanosPerMilli) return core::Microseconds(100);
  return core::Milliseconds(static_cast<int64_t>(lifetime_ns / kNanosPerMilli));
}

}  // namespace internal
}  // namespace deallocationz
}  // namespace pcmalloc

// Recording is already running when this returns. The caller owns the token; deleting it without a
// Stop discards the recording.
extern "C" pcmalloc::pcmalloc_internal::AllocationProfilingTokenBase*
MallocExtension_Internal_StartLifetimeProfiling() {
  return new pcmalloc::deallocationz::DeallocationSample(
      &pcmalloc::deallocationz::deallocation_samples());
}
