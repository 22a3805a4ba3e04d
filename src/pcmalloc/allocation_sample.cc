/*
 * Builds profiles from sampled allocations in two ways. A recording links itself into a list when
 * constructed, receives each trace passed to ReportMalloc while linked, and gives its table away
 * when stopped. The heap and fragmentation dumps instead walk the live samples once and fill a
 * fresh table. The C entry points at the end hand their results to the caller as raw pointers.
 */
#include "pcmalloc/allocation_sample.h"

#include "core/base/internal/raw_logging.h"
#include "core/time/clock.h"
#include "pcmalloc/peak_heap_tracker.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/sampler.h"
#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// The lock is held for the whole walk, so Remove cannot return while a table is still being
// written; Stop relies on this to use its table without the lock.
void AllocationSampleList::ReportMalloc(const StackTrace& trace) {
  core::base_internal::SpinLockHolder h(&lock_);
  for (AllocationSample* r = recordings_head_; r != nullptr; r = r->next_recording_) {
    r->table_->AddTrace(1.0, trace);
  }
}

void AllocationSampleList::Add(AllocationSample* recording) {
  core::base_internal::SpinLockHolder h(&lock_);
  recording->next_recording_ = recordings_head_;
  // empty() reads the head without the lock, so the store must be atomic even though writers are
  // serialised.
  __atomic_store_n(&recordings_head_, recording, __ATOMIC_RELAXED);
}

void AllocationSampleList::Remove(AllocationSample* recording) {
  core::base_internal::SpinLockHolder h(&lock_);
  AllocationSample** link = &recordings_head_;
  while (*link != recording) {
    if (*link == nullptr) RAW_LOG(FATAL, "Check failed: cur != nullptr");
    link = &(*link)->next_recording_;
  }
  // link points at the head or at the previous recording's next field, so one store covers both
  // cases; it is atomic because it may hit the head.
  __atomic_store_n(link, recording->next_recording_, __ATOMIC_RELAXED);
  recording->next_recording_ = nullptr;
}

AllocationSample::AllocationSample(AllocationSampleList* list, core::Time start)
    : owner_list_(list),
      table_(std::make_unique<StackTraceTable>(ProfileType::kAllocations)),
      started_at_(start) {
  // Listing comes last: another thread may report into table_ as soon as Add releases the lock.
  owner_list_->Add(this);
}

AllocationSample::~AllocationSample() {
  // A null table_ means Stop has already unlinked this recording, and a second Remove would be
  // fatal.
  if (table_ != nullptr) owner_list_->Remove(this);
}

Profile AllocationSample::Stop() && {
  if (table_ == nullptr) return Profile();
  owner_list_->Remove(this);
  table_->set_collection_time(core::Now() - started_at_);
  return Profile(std::move(table_));
}

AllocationSampleList& allocation_samples() {
  static constinit AllocationSampleList list;
  return list;
}

std::unique_ptr<const ProfileBase> DumpHeapProfile() {
  auto table = std::make_unique<StackTraceTable>(ProfileType::kHeap);
  sampled_allocation_recorder().Iterate(
      [&table](const SampledAllocation& s) { table->AddTrace(1.0, s.trace); });
  return table;
}

std::unique_ptr<const ProfileBase> DumpFragmentationProfile() {
  auto table = std::make_unique<StackTraceTable>(ProfileType::kFragmentation);
  sampled_allocation_recorder().Iterate([&table](const SampledAllocation& s) {
    // Page-level samples and classes of one object per span have no proxy: nothing is free
    // beside them.
    const auto proxy = reinterpret_cast<uintptr_t>(s.trace.proxy_object);
    if (proxy == 0 || proxy >= (uintptr_t{1} << kAddressBits)) return;
    const Span* span = Static::pagemap().GetDescriptor(PageIdContaining(s.trace.proxy_object));
    if (span == nullptr) return;
    const double f = span->Fragmentation(s.trace.occupied_size);
    // The fragmentation value replaces the 1.0 weight of the heap profile; samples with nothing to
    // report get no entry.
    if (f > 0) table->AddTrace(f, s.trace);
  });
  return table;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

extern "C" const pcmalloc::pcmalloc_internal::ProfileBase* MallocExtension_Internal_SnapshotCurrent(
    pcmalloc::ProfileType type) {
  switch (type) {
    case pcmalloc::ProfileType::kHeap:
      return pcmalloc::pcmalloc_internal::DumpHeapProfile().release();
    case pcmalloc::ProfileType::kFragmentation:
      return pcmalloc::pcmalloc_internal::DumpFragmentationProfile().release();
    case pcmalloc::ProfileType::kPeakHeap:
      return pcmalloc::pcmalloc_internal::peak_heap_tracker().DumpSample().release();
    default:
      return nullptr;
  }
}

extern "C" pcmalloc::pcmalloc_internal::AllocationProfilingTokenBase*
MallocExtension_Internal_StartAllocationProfiling() {
  return new pcmalloc::pcmalloc_internal::AllocationSample(
      &pcmalloc::pcmalloc_internal::allocation_samples(), core::Now());
}
