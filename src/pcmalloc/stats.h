// The records and report writers of the page-level allocators: byte totals, free spans by length,
// the age of free pages and page allocations by size. Nothing here locks: the owners call these
// with pageheap_lock held.
#ifndef PCMALLOC_STATS_H_
#define PCMALLOC_STATS_H_

#include <cstddef>
#include <cstdint>

#include "pcmalloc/internal/logging.h"
#include "pcmalloc/pages.h"

namespace pcmalloc {
namespace pcmalloc_internal {

struct BackingStats {
  uint64_t system_bytes = 0;    // obtained from the system
  uint64_t free_bytes = 0;      // backed but free
  uint64_t unmapped_bytes = 0;  // free and returned to the system

  BackingStats& operator+=(const BackingStats& other) {
    system_bytes += other.system_bytes;
    free_bytes += other.free_bytes;
    unmapped_bytes += other.unmapped_bytes;
    return *this;
  }
};

inline BackingStats operator+(BackingStats a, const BackingStats& b) { return a += b; }

// Free spans of exactly i pages (i below kMaxPages), backed and returned.
struct SmallSpanStats {
  int64_t normal_length[kMaxPages] = {};
  int64_t returned_length[kMaxPages] = {};

  SmallSpanStats& operator+=(const SmallSpanStats& other) {
    for (size_t i = 0; i < kMaxPages; ++i) {
      normal_length[i] += other.normal_length[i];
      returned_length[i] += other.returned_length[i];
    }
    return *this;
  }
};

// Free spans of kMaxPages pages or more.
struct LargeSpanStats {
  size_t spans = 0;
  Length normal_pages;
  Length returned_pages;

  LargeSpanStats& operator+=(const LargeSpanStats& other) {
    spans += other.spans;
    normal_pages += other.normal_pages;
    returned_pages += other.returned_pages;
    return *this;
  }
};

// Cycle-clock ticks per second.
double CycleClockTicksPerSecond();
// The cycle clock's reading.
int64_t CycleClockNow();

// Writes `number` after `prefix`, right-adjusted in `width` characters.
void PrintRightAdjustedWithPrefix(Printer* out, const char* prefix, uintptr_t number, int width);

// The free-span summary of one allocator; with `everything`, one line per length.
void PrintStats(const char* label, Printer* out, const BackingStats& backing,
                const SmallSpanStats& small, const LargeSpanStats& large, bool everything);

inline constexpr int kNumAgeBuckets = 7;

class PageAgeHistograms {
 public:
  // Seven page counts by idle age, saturating instead of wrapping.
  class Histogram {
   public:
    void Record(Length pages, double age);
    void Print(Printer* out) const;

    uint32_t pages_in_bucket(int i) const { return buckets_[i]; }
    Length total() const { return total_pages_; }
    double avg_age() const {
      return total_pages_ == Length(0) ? 0.0
                                       : total_age_ / static_cast<double>(total_pages_.raw_num());
    }

   private:
    uint32_t buckets_[kNumAgeBuckets] = {};
    Length total_pages_;
    double total_age_ = 0;
  };

  class PerSizeHistograms {
   public:
    void Record(Length pages, double age);
    void Print(const char* title, Printer* out) const;

    const Histogram* GetSmallHistogram(Length n) const { return &small_[n.raw_num() - 1]; }
    const Histogram* GetLargeHistogram() const { return &large_; }
    const Histogram* GetTotalHistogram() const { return &total_; }

   private:
    Histogram small_[kMaxPages - 1];
    Histogram large_;
    Histogram total_;
  };

  // `now` is a cycle-clock reading.
  explicit PageAgeHistograms(int64_t now);

  // Pages that became free at cycle-clock time `when`.
  void RecordRange(Length pages, bool released, int64_t when);
  void Print(const char* label, Printer* out) const;

  const PerSizeHistograms* live() const { return &live_; }
  const PerSizeHistograms* returned() const { return &returned_; }

  // The bucket of an age in seconds.
  static int BucketNum(double age_secs);
  // The lower bound of bucket i in whole seconds (INT32_MAX past the last).
  static int64_t BucketLowerSecs(int i);

 private:
  int64_t now_;
  double freq_;
  PerSizeHistograms live_;
  PerSizeHistograms returned_;
};

// One row of the text-proto page-heap report.
struct PageHeapEntry {
  int64_t span_size;  // bytes; -1 for the large row
  int64_t present;
  int64_t released;
  int64_t num_spans;
  double avg_live_age_secs;
  double avg_released_age_secs;
  int64_t live_age_hist_bytes[kNumAgeBuckets] = {};
  int64_t released_age_hist_bytes[kNumAgeBuckets] = {};

  void PrintInPbtxt(PbtxtRegion* parent, const char* key) const;
};

void PrintStatsInPbtxt(PbtxtRegion* region, const SmallSpanStats& small,
                       const LargeSpanStats& large, const PageAgeHistograms& ages);

// Counts of page-level allocations by length, kept by every page-level allocator.
class PageAllocInfo {
 public:
  struct Counts {
    int64_t nalloc = 0;
    int64_t nfree = 0;
    Length alloc_size;
    Length free_size;

    void Alloc(Length n) {
      ++nalloc;
      alloc_size += n;
    }
    void Free(Length n) {
      ++nfree;
      free_size += n;
    }
  };

  // `name` must outlive the record; `clock` reads the cycle clock (null: the real one). The
  // clock's frequency is asked for only when the counts are printed: measuring it can take
  // milliseconds, which every process would otherwise pay at its first allocation.
  explicit PageAllocInfo(const char* name, int64_t (*clock)() = nullptr);

  void RecordAlloc(PageId p, Length n);
  void RecordFree(PageId p, Length n);
  void RecordRelease(Length requested, Length released) {
    (void)requested;
    (void)released;
  }

  const Counts& counts_for(Length n) const;
  int64_t TimeTicks() const;

  Length small() const { return num_small_; }
  Length slack() const { return slack_; }
  Length largest_seen() const { return largest_seen_; }

  void Print(Printer* out) const;
  void PrintInPbtxt(PbtxtRegion* region, const char* key) const;

 private:
  static constexpr int kAddressBitsForPages = 35;

  // Pages lost to rounding a large allocation up to whole huge pages.
  static Length LargeSlack(Length n);
  static int LargeIndex(Length n);
  void PrintEntry(Printer* out, const Counts& c, uintptr_t low, uintptr_t high,
                  double secs) const;

  Length num_small_;
  Length slack_;
  Length largest_seen_;
  Counts small_[kMaxPages];
  Counts large_[kAddressBitsForPages];
  const char* name_;
  int64_t (*clock_)();
  int64_t baseline_ticks_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_STATS_H_
