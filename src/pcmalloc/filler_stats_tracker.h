// The huge page filler's memory of recent demand: snapshots of its state folded into one-second
// epochs over the last ten minutes, from which subrelease judges how many free pages recent peaks
// and trends will want again, and a tracker that later checks whether each release it declined on
// those grounds was right (demand did climb back within the expected time).
//
// Plain values, fed and read under pageheap_lock; nothing here allocates.
#ifndef PCMALLOC_FILLER_STATS_TRACKER_H_
#define PCMALLOC_FILLER_STATS_TRACKER_H_

#include <cstddef>
#include <cstdint>

#include "core/time/duration.h"
#include "pcmalloc/epoch_ring.h"
#include "pcmalloc/internal/clock.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/pages.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// How far back subrelease looks: at recent peaks of demand, or at the sum of short-term
// fluctuations and the long-term trend. Skipping is on when any interval is non-zero.
struct SkipSubreleaseIntervals {
  core::Duration peak_interval;
  core::Duration short_interval;
  core::Duration long_interval;

  bool SkipSubreleaseEnabled() const {
    return peak_interval != core::ZeroDuration() || short_interval != core::ZeroDuration() ||
           long_interval != core::ZeroDuration();
  }
};

// One snapshot of the filler.
struct FillerStats {
  Length num_pages;       // used pages: the demand
  Length free_pages;      // free pages still backed
  Length unmapped_pages;  // pages released to the system
  Length used_pages_in_subreleased_huge_pages;
  HugeLength regular_huge_pages;
  HugeLength donated_huge_pages;
  HugeLength partial_released_huge_pages;
  HugeLength released_huge_pages;
  Length num_pages_subreleased;
  Length num_partial_alloc_pages_subreleased;
  HugeLength num_hugepages_broken;

  HugeLength total_huge_pages() const {
    return regular_huge_pages + donated_huge_pages + partial_released_huge_pages +
           released_huge_pages;
  }
};

// One epoch of snapshots. Empty exactly when min_free_pages holds its initial largest value.
struct FillerStatsEntry {
  FillerStats at_minimum_demand;
  FillerStats at_maximum_demand;
  FillerStats at_minimum_huge_pages;
  FillerStats at_maximum_huge_pages;
  Length min_free_pages = kMaxValidPages;         // least free plus unmapped pages
  Length min_free_backed_pages = kMaxValidPages;  // least free pages
  Length num_pages_subreleased;
  Length num_partial_alloc_pages_subreleased;
  HugeLength num_hugepages_broken;

  bool empty() const { return min_free_pages == kMaxValidPages; }
};

// Pages and the number of decisions that covered them.
struct SkippedPages {
  Length pages;
  size_t count = 0;

  SkippedPages& operator+=(const SkippedPages& o) {
    pages += o.pages;
    count += o.count;
    return *this;
  }
  friend bool operator==(const SkippedPages&, const SkippedPages&) = default;
};

// Checks declined releases against the demand that followed them. A declined release counts as
// correct once demand climbs back to the level it was based on within its expected interval; one
// whose interval passes first drops out uncounted; one whose level an earlier peak already reached
// is not counted twice.
class SkippedSubreleaseCorrectnessTracker {
 public:
  static constexpr size_t kEpochs = 600;

  explicit SkippedSubreleaseCorrectnessTracker(Clock clock);

  // A release of `pages` was declined while demand stood at `pages_at_decision`; demand is
  // expected back at that level within `expected`.
  void ReportSkippedSubreleasePages(Length pages, Length pages_at_decision,
                                    core::Duration expected);
  // Demand reached `peak`; settles what the decisions in the ring now say.
  void ReportUpdatedPeak(Length peak);

  SkippedPages total_skipped() const { return total_skipped_; }
  SkippedPages correctly_skipped() const { return correctly_skipped_; }
  SkippedPages pending_skipped() const { return pending_skipped_; }

 private:
  struct Decisions {
    SkippedPages decisions;
    Length max_pages_at_decision;
    int64_t max_interval_epochs = 0;
    Length max_confirmed_peak;

    bool empty() const {
      return decisions.count == 0 && max_pages_at_decision == Length(0) &&
             max_interval_epochs == 0 && max_confirmed_peak == Length(0);
    }
  };

  Length last_confirmed_peak_;
  SkippedPages total_skipped_;
  SkippedPages correctly_skipped_;
  SkippedPages pending_skipped_;
  EpochRing<Decisions, kEpochs> ring_;
};

class FillerStatsTracker {
 public:
  static constexpr size_t kEpochs = 600;
  static constexpr core::Duration kSummaryInterval = core::Minutes(5);
  static constexpr core::Duration kWindow = core::Minutes(10);

  explicit FillerStatsTracker(Clock clock);

  // Folds a snapshot into the current epoch; on a new epoch with declined releases pending, lets
  // the correctness tracker see the latest peak.
  void Report(const FillerStats& s);

  // The largest demand of the whole epochs in `peak_interval` (the current one included); 0 when
  // the interval holds no whole epoch. Remembers the interval for the reports.
  Length GetRecentPeak(core::Duration peak_interval);
  // The largest swing of demand within an epoch of the last `short_interval` plus the largest
  // minimum demand of the last `long_interval`. Remembers both intervals for the reports.
  Length GetRecentDemand(core::Duration short_interval, core::Duration long_interval);
  // A release of `pages` was declined at demand `pages_at_decision`; demand is expected back
  // within the summary interval.
  void ReportSkippedSubreleasePages(Length pages, Length pages_at_decision);

  const SkippedSubreleaseCorrectnessTracker& correctness() const { return correctness_; }

  void Print(Printer* out) const;
  void PrintInPbtxt(PbtxtRegion* hpaa) const;

 private:
  // The last intervals used and the time until the next peak last expected.
  struct LastIntervals {
    core::Duration peak_interval;
    core::Duration short_interval;
    core::Duration long_interval;
    core::Duration expected_time_until_next_peak;
  };
  // The minimums and the peak entries over the summary interval.
  struct Summary {
    Length min_free_pages;
    Length min_free_backed_pages;
    const FillerStats* peak_demand = nullptr;
    const FillerStats* peak_huge_pages = nullptr;
  };
  Summary Summarize() const;

  EpochRing<FillerStatsEntry, kEpochs> ring_;
  SkippedSubreleaseCorrectnessTracker correctness_;
  LastIntervals last_intervals_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_FILLER_STATS_TRACKER_H_
