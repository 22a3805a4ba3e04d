// Allocation profiling: a recording (AllocationSample) collects every sample taken between its
// start and its stop into its own table. Active recordings sit on one list whose lock serialises
// their tables; lock order: the list's lock, then pageheap_lock (inside AddTrace).
#ifndef PCMALLOC_ALLOCATION_SAMPLE_H_
#define PCMALLOC_ALLOCATION_SAMPLE_H_

#include <memory>

#include "core/base/internal/spinlock.h"
#include "core/time/time.h"
#include "pcmalloc/profile.h"
#include "pcmalloc/stack_trace_table.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class AllocationSample;

class AllocationSampleList {
 public:
  constexpr AllocationSampleList() = default;

  // Adds the new sample to every active recording.
  void ReportMalloc(const StackTrace& trace);
  void Add(AllocationSample* recording);
  // Unlinks a recording; one that is not listed is a fatal error.
  void Remove(AllocationSample* recording);
  bool empty() const { return __atomic_load_n(&recordings_head_, __ATOMIC_RELAXED) == nullptr; }
  // Held across fork, before pageheap_lock.
  core::base_internal::SpinLock& lock_for_fork() { return lock_; }

 private:
  core::base_internal::SpinLock lock_;
  AllocationSample* recordings_head_ = nullptr;
};

class AllocationSample final : public AllocationProfilingTokenBase {
 public:
  AllocationSample(AllocationSampleList* list, core::Time start);
  ~AllocationSample() override;
  AllocationSample(const AllocationSample&) = delete;
  AllocationSample& operator=(const AllocationSample&) = delete;

  // The samples recorded since the start; an empty profile once stopped.
  Profile Stop() && override;

 private:
  friend class AllocationSampleList;

  AllocationSampleList* owner_list_;
  std::unique_ptr<StackTraceTable> table_;
  core::Time started_at_;
  AllocationSample* next_recording_ = nullptr;
};

// The process's active recordings.
AllocationSampleList& allocation_samples();

// The live samples as a heap profile.
std::unique_ptr<const ProfileBase> DumpHeapProfile();
// The live samples weighted by the free object slots of their proxies' spans.
std::unique_ptr<const ProfileBase> DumpFragmentationProfile();

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

extern "C" {
// A snapshot of the given type (0 heap, 1 fragmentation, 2 peak heap), owned by the caller; null for a type not served.
const pcmalloc::pcmalloc_internal::ProfileBase* MallocExtension_Internal_SnapshotCurrent(
    pcmalloc::ProfileType type);
// A new recording, owned by the caller.
pcmalloc::pcmalloc_internal::AllocationProfilingTokenBase*
MallocExtension_Internal_StartAllocationProfiling();
}

#endif  // PCMALLOC_ALLOCATION_SAMPLE_H_
