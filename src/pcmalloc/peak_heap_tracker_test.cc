#include "pcmalloc/peak_heap_tracker.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pcmalloc/parameters.h"
#include "pcmalloc/sampler.h"
#include "pcmalloc/static_vars.h"
#include "testing/test.h"

namespace {

using pcmalloc::Profile;
using pcmalloc::ProfileType;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
using pcmalloc::pcmalloc_internal::PeakHeapTracker;
using pcmalloc::pcmalloc_internal::SampledAllocation;
using pcmalloc::pcmalloc_internal::Static;
using pcmalloc::pcmalloc_internal::StackTrace;

// A tracker of its own, with the sampled heap size and the growth fraction set by the test and
// restored afterwards; fake samples registered through it are retired at the end.
class PeakFixture {
 public:
  explicit PeakFixture(double fraction)
      : saved_size_(Static::sampled_totals().objects_size()),
        saved_fraction_(PCMalloc_Internal_GetPeakSamplingHeapGrowthFraction()) {
    PCMalloc_Internal_SetPeakSamplingHeapGrowthFraction(fraction);
    PageHeapLockHolder h(&pcmalloc::pcmalloc_internal::pageheap_lock);
    tracker_.Init(&Static::arena());
  }
  ~PeakFixture() {
    for (SampledAllocation* s : live_) pcmalloc::pcmalloc_internal::sampled_allocation_recorder().PushDead(s);
    Static::sampled_totals().SetObjectsSizeForTesting(saved_size_);
    PCMalloc_Internal_SetPeakSamplingHeapGrowthFraction(saved_fraction_);
  }

  SampledAllocation* Sample(uint64_t asked, int64_t heap_size) {
    StackTrace t{};
    t.weight = asked + 1;
    t.asked_size = asked;
    t.occupied_size = asked;
    live_.push_back(pcmalloc::pcmalloc_internal::sampled_allocation_recorder().Register(&t));
    Static::sampled_totals().SetObjectsSizeForTesting(heap_size);
    tracker_.MaybeSaveSample(0);
    return live_.back();
  }
  void Retire(SampledAllocation* s) {
    pcmalloc::pcmalloc_internal::sampled_allocation_recorder().PushDead(s);
    std::erase(live_, s);
  }
  std::vector<size_t> PeakSizes() {
    std::vector<size_t> sizes;
    auto table = tracker_.DumpSample();
    EXPECT(table->Type() == ProfileType::kPeakHeap);
    table->Iterate([&sizes](const Profile::Sample& s) { sizes.push_back(s.requested_size); });
    return sizes;
  }
  PeakHeapTracker& tracker() { return tracker_; }

 private:
  int64_t saved_size_;
  double saved_fraction_;
  PeakHeapTracker tracker_;
  std::vector<SampledAllocation*> live_;
};

TEST_CASE("The peak set changes only when the sampled heap grows past the fraction") {
  PeakFixture f(1.1);
  f.Sample(100, 1000);  // the first sample is a peak over 0
  EXPECT_EQ(f.tracker().CurrentPeakSize(), 1000u);
  EXPECT(f.PeakSizes() == std::vector<size_t>{100});
  SampledAllocation* second = f.Sample(200, 1100);  // exactly 1.1 times: not more
  EXPECT_EQ(f.tracker().CurrentPeakSize(), 1000u);
  EXPECT(f.PeakSizes() == std::vector<size_t>{100});
  f.Sample(300, 1101);
  EXPECT_EQ(f.tracker().CurrentPeakSize(), 1101u);
  std::vector<size_t> sizes = f.PeakSizes();
  std::sort(sizes.begin(), sizes.end());
  EXPECT(sizes == std::vector<size_t>{100, 200, 300});
  // Freed objects stay in the saved peak until the next one.
  f.Retire(second);
  EXPECT_EQ(f.PeakSizes().size(), 3u);
  f.Sample(400, 5000);
  sizes = f.PeakSizes();
  std::sort(sizes.begin(), sizes.end());
  EXPECT(sizes == std::vector<size_t>{100, 300, 400});
}

TEST_CASE("A peak held in CPUs' shares is noticed by their own next sample or soon after") {
  pcmalloc::pcmalloc_internal::SampledTotals& totals = Static::sampled_totals();
  constexpr int64_t kPeriod = int64_t{1} << 30;  // no CPU moves its share to the process's figure
  PeakFixture f(1.1);
  f.Sample(100, 1000);
  EXPECT_EQ(f.tracker().CurrentPeakSize(), 1000u);
  // CPU 0 keeps 200 more bytes: its own next sample sees them.
  totals.Change(0, 1, 200, false, kPeriod);
  EXPECT_EQ(totals.process_size(), 1000);
  f.tracker().MaybeSaveSample(0);
  EXPECT_EQ(f.tracker().CurrentPeakSize(), 1200u);
  // CPU 2 keeps 400 more: CPU 0 sees them by its next sum of the other CPUs.
  totals.Change(2, 1, 400, false, kPeriod);
  const int64_t views = totals.views_per_sum();
  int samples = 0;
  while (f.tracker().CurrentPeakSize() == 1200u && samples <= views + 1) {
    f.tracker().MaybeSaveSample(0);
    ++samples;
  }
  EXPECT_EQ(f.tracker().CurrentPeakSize(), 1600u);
  EXPECT_LE(samples, views + 1);
  totals.Change(0, -1, 200, false, kPeriod);
  totals.Change(2, -1, 400, false, kPeriod);
}

TEST_CASE("A growth fraction of 0 or below keeps no peak") {
  for (double fraction : {0.0, -1.0}) {
    CAPTURE(fraction);
    PeakFixture f(fraction);
    f.Sample(100, 1000);
    EXPECT_EQ(f.tracker().CurrentPeakSize(), 0u);
    EXPECT(f.PeakSizes().empty());
  }
}

}  // namespace
