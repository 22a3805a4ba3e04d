/*
 * Takes, frees and releases page runs within one huge page, keeping the released bitmap, its count
 * and the free-time average in step. Get clears the released bits of the run it takes, and Put
 * adds the freed pages to the average. ReleaseFree marks what it gives back and restarts the
 * average at the current time.
 */
#include "pcmalloc/page_tracker.h"

#include <algorithm>

namespace pcmalloc {
namespace pcmalloc_internal {

PageTracker::Allocation PageTracker::Get(Length n) {
  const size_t index = pages_.FindAndMark(n.raw_num());
  Length reclaimed;
  if (released_count_ > 0) {
    // Counted before the range is cleared, or the count would be 0.
    reclaimed = Length(released_map_.CountBits(index, n.raw_num()));
    released_map_.SetRangeValue(index, n.raw_num(), false);
    released_count_ = static_cast<uint16_t>(released_count_ - reclaimed.raw_num());
  }
  return {index, reclaimed};
}

void PageTracker::Put(size_t index, Length n, int64_t now) {
  pages_.Unmark(index, n.raw_num());
  free_time_sum_ += static_cast<uint64_t>(now) * n.raw_num();
  free_time_weight_ += n.raw_num();
}

Length PageTracker::ReleaseFree(MemoryModifyFunction unback, int64_t now) {
  constexpr size_t kN = kPagesPerHugePage;
  const Bitmap<kN>& used = pages_.bits();
  size_t total = 0;
  size_t index = 0;
  while (index < kN) {
    // A stretch of pages not yet released, and the first free page inside it.
    const size_t start = released_map_.FindClear(index);
    if (start >= kN) break;
    const size_t stretch_end = released_map_.FindSet(start);
    const size_t free_start = used.FindClear(start);
    // The whole unreleased stretch is in use, so skip it.
    if (free_start >= stretch_end) {
      index = stretch_end;
      continue;
    }
    const size_t end = std::min(stretch_end, used.FindSet(free_start));
    const size_t len = end - free_start;
    const uintptr_t addr = location_.start_uintptr() + free_start * kPageSize;
    if (unback(reinterpret_cast<void*>(addr), len * kPageSize)) {
      unbroken_ = false;
      released_map_.SetRangeValue(free_start, len, true);
      total += len;
    }
    // Moves past the run even when the call failed, so the loop ends and no run is tried twice.
    index = end;
  }
  released_count_ = static_cast<uint16_t>(released_count_ + total);
  const uint64_t free_now = kN - pages_.used();
  free_time_sum_ = static_cast<uint64_t>(now) * free_now;
  free_time_weight_ = free_now;
  return Length(total);
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
