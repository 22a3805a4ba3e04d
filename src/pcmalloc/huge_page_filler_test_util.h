// A huge page filler under test, with its owner's part played by hand: records from a plain
// pool, huge pages numbered from a counter (never touched), the fake clock and the recording
// release function of huge_test_util.h, and pageheap_lock held throughout (Put drops and retakes
// it around the release of an emptied huge page).
#ifndef PCMALLOC_HUGE_PAGE_FILLER_TEST_UTIL_H_
#define PCMALLOC_HUGE_PAGE_FILLER_TEST_UTIL_H_

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/huge_page_filler.h"
#include "pcmalloc/huge_test_util.h"
#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace huge_testing {

class FillerFixture {
 public:
  // One run placed in the filler.
  struct Run {
    PageTracker* pt;
    PageId page;
    Length n;
    size_t objects;
  };

  explicit FillerFixture(bool separate_few_and_many = true)
      : filler_(std::make_unique<HugePageFiller>(separate_few_and_many, kRecordingRelease,
                                                 kFakeClock)) {}

  HugePageFiller& filler() { return *filler_; }
  FakeClockScope& clock() { return clock_; }

  // n pages from the filler when it has room, else from a new huge page that starts with them.
  Run Get(Length n, size_t objects = 1) {
    const HugePageFiller::TryGetResult r = filler_->TryGet(n, objects);
    if (r.pt != nullptr) return {r.pt, r.page, n, objects};
    return Contribute({n}, objects);
  }

  // A new huge page whose runs of the given lengths lie at its start, one after another; returns
  // the first run.
  Run Contribute(std::vector<Length> runs, size_t objects = 1) {
    PageTracker* pt = NewTracker(false);
    for (Length n : runs) pt->Get(n);
    filler_->Contribute(pt, false, objects);
    return {pt, pt->location().first_page(), runs[0], objects};
  }

  // A donated huge page whose first `used` pages are the tail of a large run.
  Run Donate(Length used) {
    PageTracker* pt = NewTracker(true);
    pt->Get(used);
    pt->set_abandoned_count(used);
    filler_->Contribute(pt, true, 1);
    return {pt, pt->location().first_page(), used, 1};
  }

  // Frees a run; true when its huge page came back empty.
  bool Put(const Run& r) {
    PageTracker* back = filler_->Put(r.pt, r.page, r.n, r.objects);
    if (back != nullptr && back != r.pt) throw std::logic_error("Put returned another record");
    return back != nullptr;
  }

  Length Release(Length desired, SkipSubreleaseIntervals intervals = {},
                 bool release_partial = false, bool hit_limit = false) {
    return filler_->ReleasePages(desired, intervals, release_partial, hit_limit);
  }

  PageTracker* NewTracker(bool donated) {
    pool_.push_back(std::make_unique<PageTracker>(HugePage(next_huge_page_++), donated, fake_now));
    return pool_.back().get();
  }

  // The address of page `index` of pt's huge page.
  static void* PageAddr(const PageTracker* pt, size_t index) {
    return (pt->location().first_page() + Length(index)).start_addr();
  }

 private:
  FakeClockScope clock_;
  ReleaseLogScope releases_;
  PageHeapLockHolder lock_{&pageheap_lock};
  std::vector<std::unique_ptr<PageTracker>> pool_;
  // Huge pages from 1 TiB on.
  uintptr_t next_huge_page_ = uintptr_t{1} << 40 >> kHugePageShift;
  std::unique_ptr<HugePageFiller> filler_;
};

}  // namespace huge_testing
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_HUGE_PAGE_FILLER_TEST_UTIL_H_
