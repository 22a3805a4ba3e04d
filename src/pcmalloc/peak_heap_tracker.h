// PeakHeapTracker: keeps copies of the live samples taken when the sampled heap last grew past
// its previous high-water mark by more than the growth fraction (Parameters), so that the peak
// heap can be profiled after the objects are gone. A fraction of 0 or below turns it off. It
// saves at the exact sampled heap size. A sample is ruled out by the process-wide figure (which
// runs a few sampling periods a CPU behind) when that is far from the threshold, and otherwise by
// its CPU's view of the per-CPU totals, which counts the CPU's own samples at once and the other
// CPUs' as of its last sum, at most SampledTotals::views_per_sum() samples on this CPU ago: a
// peak reached on another CPU is noticed by its own next sample or by that many here.
//
// The copies are records of the tracker's own pool over the metadata arena; a new peak makes the
// saved ones reusable before copying again. Lock order: the tracker's lock, then a record lock of
// the process's sample recorder, then pageheap_lock (new copies).
#ifndef PCMALLOC_PEAK_HEAP_TRACKER_H_
#define PCMALLOC_PEAK_HEAP_TRACKER_H_

#include <cstdint>
#include <memory>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/arena.h"
#include "pcmalloc/sampled_allocation.h"
#include "pcmalloc/stack_trace_table.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class PeakHeapTracker {
 public:
  constexpr PeakHeapTracker() = default;

  // Prepares the record pool on `arena`; caller holds pageheap_lock.
  void Init(Arena* arena);
  // Saves the live samples when the sampled heap reached a new peak (called after each sample,
  // with the CPU it ran on).
  void MaybeSaveSample(int cpu);
  // The saved samples as a profile of the peak heap.
  std::unique_ptr<const ProfileBase> DumpSample();
  // The sampled heap size at the last saved peak.
  uint64_t CurrentPeakSize() const { return __atomic_load_n(&peak_size_, __ATOMIC_RELAXED); }
  // Held across fork, before pageheap_lock.
  core::base_internal::SpinLock& lock_for_fork() { return lock_; }

 private:
  struct SavedSample {
    StackTrace trace;
    SavedSample* next;
  };

  // The size past which the sampled heap is a new peak.
  double Threshold() const;
  // Whether the sampled heap as `cpu` sees it exceeds the threshold; an exact sum decides when
  // the view comes near it.
  bool IsNewPeak(int cpu);

  PageHeapAllocator<SavedSample> copy_allocator_;
  core::base_internal::SpinLock lock_;
  SavedSample* saved_head_ = nullptr;  // the copies of the last peak
  SavedSample* spare_head_ = nullptr;  // copies of earlier peaks, for reuse
  uint64_t peak_size_ = 0;
};

PeakHeapTracker& peak_heap_tracker();

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_PEAK_HEAP_TRACKER_H_
