/*
 * Keeps a copy of the live sampled allocations from the last heap peak. Each sample first passes a
 * check made without the tracker's lock, and a candidate is then confirmed under it against the
 * exact size. Saved records move between two linked lists, so a new peak reuses old copies before
 * allocating more. Dumping walks the saved list under the same lock.
 */
#include "pcmalloc/peak_heap_tracker.h"

#include "pcmalloc/parameters.h"
#include "pcmalloc/sampler.h"
#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {

void PeakHeapTracker::Init(Arena* arena) {
  copy_allocator_.Init(arena);  // leaves one record ready on its free list
  core::base_internal::SpinLockHolder h(&lock_);
  saved_head_ = nullptr;
  spare_head_ = nullptr;
}

double PeakHeapTracker::Threshold() const {
  // With a fraction of 1.1 and a peak of 1000, sizes must exceed 1100; before the first peak the
  // threshold is 0.
  return Parameters::peak_sampling_heap_growth_fraction() *
         static_cast<double>(__atomic_load_n(&peak_size_, __ATOMIC_RELAXED));
}

bool PeakHeapTracker::IsNewPeak(int cpu) {
  SampledTotals& totals = Static::sampled_totals();
  const double threshold = Threshold();
  // The process-wide figure rules out most samples of a large heap alone; then the CPU's own
  // view, and the exact sum when that view comes near the threshold or its sum is due.
  const int64_t period = Parameters::profile_sampling_rate();
  if (period > 0 &&
      static_cast<double>(totals.process_size() + totals.max_unflushed(period)) <= threshold) {
    return false;
  }
  bool summed;
  const int64_t view = totals.LocalView(cpu, &summed);
  // A view that was just summed is already exact, so it isn't summed twice.
  if (summed || static_cast<double>(view) > threshold) {
    return static_cast<double>(summed ? view : totals.SumFrom(cpu)) > threshold;
  }
  return false;
}

void PeakHeapTracker::MaybeSaveSample(int cpu) {
  // A fraction of 0 would otherwise make the threshold 0 and any positive size a peak.
  if (Parameters::peak_sampling_heap_growth_fraction() <= 0) return;
  if (!IsNewPeak(cpu)) return;
  core::base_internal::SpinLockHolder h(&lock_);
  const int64_t size = Static::sampled_totals().objects_size();
  // Another thread may have raised the peak before this one got the lock.
  if (static_cast<double>(size) <= Threshold()) return;
  __atomic_store_n(&peak_size_, static_cast<uint64_t>(size), __ATOMIC_RELAXED);
  while (saved_head_ != nullptr) {
    SavedSample* s = saved_head_;
    saved_head_ = s->next;
    s->next = spare_head_;
    spare_head_ = s;
  }
  sampled_allocation_recorder().Iterate([this](const SampledAllocation& live) {
    SavedSample* copy = spare_head_;
    if (copy != nullptr) {
      spare_head_ = copy->next;
    } else {
      // Taken only once the spare list is empty.
      PageHeapLockHolder ph(&pageheap_lock);
      copy = copy_allocator_.New();
    }
    copy->trace = live.trace;
    copy->next = saved_head_;
    saved_head_ = copy;
  });
}

std::unique_ptr<const ProfileBase> PeakHeapTracker::DumpSample() {
  auto table = std::make_unique<StackTraceTable>(ProfileType::kPeakHeap);
  core::base_internal::SpinLockHolder h(&lock_);
  for (const SavedSample* s = saved_head_; s != nullptr; s = s->next) table->AddTrace(1.0, s->trace);
  return table;
}

PeakHeapTracker& peak_heap_tracker() {
  static constinit PeakHeapTracker tracker;
  return tracker;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
