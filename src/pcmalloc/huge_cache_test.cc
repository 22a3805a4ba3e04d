/*
 * Drives the rings and the cache on a fake clock of 1024 ticks per second, with a fake address
 * space and a release function that logs its calls, so that times, misses and releases come out
 * exact. Ring tests place reports in chosen epochs and read back extremes or printed text; cache
 * tests follow size, limit, usage and the log through gets and releases. Time stands still unless
 * a test moves it, so many steps often share one epoch. Clock, log and failure switch are
 * variables outside the fixture, hence its scope objects.
 */
#include "pcmalloc/huge_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "pcmalloc/huge_test_util.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::HugeAllocator;
using pcmalloc::pcmalloc_internal::HugeCache;
using pcmalloc::pcmalloc_internal::HugeLength;
using pcmalloc::pcmalloc_internal::HugePage;
using pcmalloc::pcmalloc_internal::HugeRange;
using pcmalloc::pcmalloc_internal::kHugePageSize;
using pcmalloc::pcmalloc_internal::LargeSpanStats;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::MinMaxTracker;
using pcmalloc::pcmalloc_internal::NHugePages;
using pcmalloc::pcmalloc_internal::PbtxtRegion;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::huge_testing::FakeClockScope;
using pcmalloc::pcmalloc_internal::huge_testing::FakeVirtualAllocator;
using pcmalloc::pcmalloc_internal::huge_testing::HeapMetadataAllocator;
using pcmalloc::pcmalloc_internal::huge_testing::kFakeClock;
using pcmalloc::pcmalloc_internal::huge_testing::kRecordingRelease;
using pcmalloc::pcmalloc_internal::huge_testing::release_fails;
using pcmalloc::pcmalloc_internal::huge_testing::release_log;
using pcmalloc::pcmalloc_internal::huge_testing::ReleaseCall;
using pcmalloc::pcmalloc_internal::huge_testing::ReleaseLogScope;

// Ticks per second of the fake clock, and the time the tests start at: far enough from 0 that
// the first report to a tracker jumps over its whole window.
constexpr double kCacheTestFreq = 1024;
constexpr int64_t kCacheTestStart = 1000 * 1024;

struct HugeCacheFixture {
  HugeCacheFixture() : clock(kCacheTestStart, kCacheTestFreq) {}

  HugeRange Get(uintptr_t n, bool expect_from_released) {
    // Starts as the wrong answer, so a Get that leaves the flag unwritten fails the check below.
    bool from_released = !expect_from_released;
    const HugeRange r = cache.Get(NHugePages(n), &from_released);
    REQUIRE(r.valid());
    REQUIRE_EQ(r.len(), NHugePages(n));
    EXPECT_EQ(from_released, expect_from_released);
    return r;
  }
  std::string Text() {
    char buf[16384];
    Printer out(buf, sizeof(buf));
    // Print also reports to the trackers and charges regret, so calling Text can change what a
    // later step sees.
    cache.Print(&out);
    return buf;
  }

  // The order matters: the cache's constructor reads the clock, and the cache keeps a pointer to
  // alloc, so these are built before it and destroyed after it.
  FakeClockScope clock;
  ReleaseLogScope releases;
  HeapMetadataAllocator meta;
  FakeVirtualAllocator virt;
  HugeAllocator alloc{virt, meta, kFakeClock};
  HugeCache cache{&alloc, meta, kRecordingRelease, kFakeClock};
};

// Cuts from the first match of prefix, wherever it stands, to the end of that line. A missing
// prefix gives an empty string, which then fails the comparison.
std::string HugeCacheTextLine(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

TEST_CASE("MinMaxTracker keeps one minimum and maximum per epoch over its window") {
  FakeClockScope clock(kCacheTestStart, kCacheTestFreq);
  // 16 epochs of 125 ms.
  MinMaxTracker<16> tracker(kFakeClock, core::Seconds(2));
  struct Report {
    double at;  // seconds after the start
    uintptr_t value;
  };
  // At 128 ticks per epoch these land in epochs 0, 0, 2, 9 and 15 counted from the start; 7 and 3
  // share one entry.
  const Report reports[] = {{0, 7}, {0.1, 3}, {0.3, 9}, {1.2, 5}, {1.9, 6}};
  for (const Report& r : reports) {
    pcmalloc::pcmalloc_internal::huge_testing::fake_now =
        kCacheTestStart + static_cast<int64_t>(r.at * kCacheTestFreq);
    tracker.Report(NHugePages(r.value));
  }
  // The latest second is epochs 8..15 (1.0 s to 1.875 s and later): 5 and 6.
  EXPECT_EQ(tracker.MinOverTime(core::Seconds(1)), NHugePages(5));
  EXPECT_EQ(tracker.MaxOverTime(core::Seconds(1)), NHugePages(6));
  EXPECT_EQ(tracker.MinOverTime(core::Seconds(2)), NHugePages(3));
  EXPECT_EQ(tracker.MaxOverTime(core::Seconds(2)), NHugePages(9));
  // A part of an epoch counts as a whole one.
  EXPECT_EQ(tracker.MaxOverTime(core::Milliseconds(1)), NHugePages(6));
  // Moving on 2 s without a report leaves the ring as it was; the next report clears it.
  pcmalloc::pcmalloc_internal::huge_testing::fake_now += 2 * 1024;
  EXPECT_EQ(tracker.MinOverTime(core::Seconds(2)), NHugePages(3));
  // The clock has gone from epoch 15 to 31, a full ring of 16, so nothing older survives.
  tracker.Report(NHugePages(4));
  EXPECT_EQ(tracker.MinOverTime(core::Seconds(2)), NHugePages(4));
  EXPECT_EQ(tracker.MaxOverTime(core::Seconds(2)), NHugePages(4));
}

TEST_CASE("MinMaxTracker numbers epochs right when an epoch is a power of two of ticks") {
  // 1024 ticks per second, epochs of 1 s.
  FakeClockScope clock(kCacheTestStart, kCacheTestFreq);
  MinMaxTracker<600> tracker(kFakeClock, core::Seconds(600));
  // The first two fall in one epoch of 1024 ticks; nothing is reported in the third second.
  const std::pair<double, uintptr_t> reports[] = {{0, 1}, {0.5, 2}, {1, 3}, {3, 4}};
  for (const auto& [at, value] : reports) {
    pcmalloc::pcmalloc_internal::huge_testing::fake_now =
        kCacheTestStart + static_cast<int64_t>(at * kCacheTestFreq);
    tracker.Report(NHugePages(value));
  }
  char buf[4096];
  Printer out(buf, sizeof(buf));
  tracker.Print(&out);
  // The last report is at offset 599. The earlier ones lie 2 and 3 epochs back, at 597 and 596,
  // and 598 is absent because it was moved past without a report.
  EXPECT_EQ(std::string(buf),
            "\nHugeCache: window 1000ms * 600"
            "\nHugeCache: Usage timeseries 596:1:2,597:3:3,599:4:4,\n");
}

TEST_CASE("MinMaxTracker starts with zero entries and breaks its series every 100 entries") {
  FakeClockScope clock(kCacheTestStart, kCacheTestFreq);
  MinMaxTracker<600> tracker(kFakeClock, core::Seconds(600));
  // Without a report the entries read as zero, not as empty, so the minimum is 0 and Print shows
  // all 600.
  EXPECT_EQ(tracker.MinOverTime(core::Seconds(600)), NHugePages(0));
  std::vector<char> buf(65536);
  Printer out(buf.data(), buf.size());
  tracker.Print(&out);
  const std::string text(buf.data());
  std::string expected = "\nHugeCache: window 1000ms * 600";
  for (int i = 0; i < 600; ++i) {
    if (i % 100 == 0) expected += "\nHugeCache: Usage timeseries ";
    expected += std::to_string(i) + ":0:0,";
  }
  expected += "\n";
  EXPECT_EQ(text, expected);
}

TEST_CASE("MinMaxTracker in fresh memory writes only the entries that reports fill") {
  using Tracker = MinMaxTracker<600>;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = (sizeof(Tracker) + page - 1) / page * page;
  // More than two pages are needed for the bound of 2 to prove that part of the ring stayed
  // untouched; with 4 KiB pages the 9600 bytes of entries see to that.
  REQUIRE(bytes >= 3 * page);  // 600 entries of 16 bytes
  struct {
    const char* name;
    std::vector<double> report_seconds;  // after kCacheTestStart, one report each
    size_t max_pages;                    // resident pages of the tracker's memory
  } const cases[] = {
      // The fields before and after the entries, and entry 0 beside the first ones.
      {"built, never reported", {}, 2},
      {"one report, the whole ring moved past", {0}, 2},
      {"ten reports a second apart", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 2},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    FakeClockScope clock(kCacheTestStart, kCacheTestFreq);
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    REQUIRE(memory != MAP_FAILED);
    Tracker* tracker = new (memory) Tracker(kFakeClock, core::Seconds(600));
    // The start is epoch 1000, so the first report wraps round to entry 0 and the later ones fill
    // entries 1 to 9, close behind the leading fields.
    for (double at : c.report_seconds) {
      pcmalloc::pcmalloc_internal::huge_testing::fake_now =
          kCacheTestStart + static_cast<int64_t>(at * kCacheTestFreq);
      tracker->Report(NHugePages(7));
    }
    // Queried before mincore, so pages that a query touches count too.
    EXPECT_EQ(tracker->MaxOverTime(core::Seconds(600)),
              NHugePages(c.report_seconds.empty() ? 0 : 7));
    std::vector<unsigned char> v(bytes / page);
    REQUIRE(mincore(memory, bytes, v.data()) == 0);
    // Only the lowest bit of a mincore byte is defined; it is set for a resident page.
    EXPECT_LE(static_cast<size_t>(std::count_if(v.begin(), v.end(),
                                                [](unsigned char b) { return (b & 1) != 0; })),
              c.max_pages);
    munmap(memory, bytes);
  }
}

TEST_CASE("MinMaxTracker's first report near the clock's start leaves the other entries zero") {
  // Epochs of 1 s; the first report comes in epoch 5, so it moves past entries 1 to 5 only.
  FakeClockScope clock(5 * 1024 + 10, kCacheTestFreq);
  MinMaxTracker<600> tracker(kFakeClock, core::Seconds(600));
  tracker.Report(NHugePages(3));
  EXPECT_EQ(tracker.MinOverTime(core::Seconds(1)), NHugePages(3));
  EXPECT_EQ(tracker.MinOverTime(core::Seconds(600)), NHugePages(0));
  EXPECT_EQ(tracker.MaxOverTime(core::Seconds(600)), NHugePages(3));
  std::vector<char> buf(65536);
  Printer out(buf.data(), buf.size());
  tracker.Print(&out);
  // Entries 6 to 599 and 0 read 0:0 (offsets 0 to 594), 1 to 4 are empty, 5 holds the report.
  std::string expected = "\nHugeCache: window 1000ms * 600";
  for (int i = 0; i < 595; ++i) {
    if (i % 100 == 0) expected += "\nHugeCache: Usage timeseries ";
    expected += std::to_string(i) + ":0:0,";
  }
  // 595 entries precede it, so no new heading is due, and the four empty epochs show only as a
  // jump in the offset.
  expected += "599:3:3,\n";
  EXPECT_EQ(std::string(buf.data()), expected);
}

TEST_CASE("HugeCache misses into the huge allocator and releases what overflows its limit") {
  HugeCacheFixture f;
  const HugeRange r = f.Get(12, true);
  // The first usage report is also the recent minimum, so there is no dip and the miss leaves the
  // limit alone.
  EXPECT_EQ(f.cache.limit(), NHugePages(10));
  EXPECT_EQ(f.cache.usage(), NHugePages(12));
  EXPECT_EQ(f.alloc.used(), NHugePages(12));

  // 12 against a limit of 10 counts as an overflow and releases 2; with one miss and no hit the
  // rates become 0 and 1.
  f.cache.Release(r);
  EXPECT_EQ(f.cache.size(), NHugePages(10));
  EXPECT_EQ(f.cache.usage(), NHugePages(0));
  // The excess comes off the front of the one cached run, in one call.
  EXPECT(release_log == (std::vector<ReleaseCall>{{r.start_addr(), 2 * kHugePageSize}}));
  EXPECT_EQ(f.alloc.used(), NHugePages(10));
  EXPECT_EQ(HugeCacheTextLine(f.Text(), "HugeCache: 10 / 10"),
            "HugeCache: 10 / 10 hugepages cached / cache limit (0.000 hit rate, 1.000 overflow "
            "rate)");

  // A hit takes the front of a cached run.
  const HugeRange hit = f.Get(3, false);
  EXPECT(hit.start() == r.start() + NHugePages(2));
  EXPECT_EQ(f.cache.size(), NHugePages(7));
  LargeSpanStats large;
  f.cache.AddSpanStats(nullptr, &large, nullptr);
  EXPECT_EQ(large.spans, 1u);
  EXPECT_EQ(large.normal_pages, NHugePages(7).in_pages());
  EXPECT_EQ(large.returned_pages, Length(0));
}

TEST_CASE("HugeCache releases the smallest cached runs first, splitting one when it must") {
  HugeCacheFixture f;
  const HugeRange a = f.Get(3, true);
  // Stays in use while a and b are cached, so its page cannot be cached between them and join them
  // into one run.
  const HugeRange spacer = f.Get(1, true);
  const HugeRange b = f.Get(8, true);
  f.cache.Release(a);
  // 3 + 8 = 11 is 1 over the limit, and the run of 3 is the smaller, so it gives up its first huge
  // page.
  f.cache.Release(b);
  EXPECT_EQ(f.cache.size(), NHugePages(10));
  EXPECT(release_log == (std::vector<ReleaseCall>{{a.start_addr(), kHugePageSize}}));
  // Left: the last 2 huge pages of a and all of b.
  EXPECT(f.Get(2, false) == HugeRange(a.start() + NHugePages(1), NHugePages(2)));
  EXPECT(f.Get(8, false) == b);
  f.cache.Release(spacer);
}

TEST_CASE("HugeCache keeps a range whose release fails and stops releasing") {
  HugeCacheFixture f;
  const HugeRange r = f.Get(12, true);
  release_fails = true;
  f.cache.Release(r);
  // One call only, as a failure ends the loop. The 2 huge pages go back into the cache, which
  // stays above its limit of 10.
  EXPECT_EQ(release_log.size(), 1u);
  EXPECT_EQ(f.cache.size(), NHugePages(12));
  EXPECT_EQ(f.alloc.used(), NHugePages(12));
  EXPECT_EQ(HugeCacheTextLine(f.Text(), "HugeCache: 0 MiB fast"),
            "HugeCache: 0 MiB fast unbacked, 0 MiB periodic");
  // Once the system takes it, the next release brings the cache to its limit.
  release_fails = false;
  // Asking for 0 still trims to the limit: the low is 12, the drop of 6 would leave 4, the floor
  // keeps 10, and 2 go.
  EXPECT_EQ(f.cache.ReleaseCachedPages(NHugePages(0)), NHugePages(2));
  EXPECT_EQ(f.cache.size(), NHugePages(10));
  EXPECT_EQ(f.alloc.used(), NHugePages(10));
}

// What a release call saw of the cache it was called from.
const HugeCache* huge_cache_test_observed = nullptr;
std::vector<std::pair<uintptr_t, size_t>> huge_cache_test_seen;  // size, runs (lengths summed)

// The release function gets only an address and a length, so the cache is reached through a
// global. The division by 256 turns pages into huge pages.
bool HugeCacheObservingRelease(void* start, size_t length) {
  LargeSpanStats cached;
  huge_cache_test_observed->AddSpanStats(nullptr, &cached, nullptr);
  huge_cache_test_seen.emplace_back(huge_cache_test_observed->size().raw_num(),
                                    cached.normal_pages.raw_num() / 256);
  return pcmalloc::pcmalloc_internal::huge_testing::RecordingRelease(start, length);
}

TEST_CASE("HugeCache takes a range out and counts it out before the release call") {
  // The release function may let other threads in: what it releases is no longer cached.
  FakeClockScope clock(kCacheTestStart, kCacheTestFreq);
  ReleaseLogScope releases;
  HeapMetadataAllocator meta;
  FakeVirtualAllocator virt;
  HugeAllocator alloc(virt, meta, kFakeClock);
  HugeCache cache(&alloc, meta,
                  pcmalloc::pcmalloc_internal::MemoryModifyFunction(HugeCacheObservingRelease),
                  kFakeClock);
  huge_cache_test_observed = &cache;
  huge_cache_test_seen.clear();
  bool from_released = false;
  cache.Release(cache.Get(NHugePages(13), &from_released));
  // Of 13 huge pages 3 are over the limit; during the call both the size and the runs already show
  // 10.
  EXPECT(huge_cache_test_seen == (std::vector<std::pair<uintptr_t, size_t>>{{10, 10}}));
  // The limit stays at its floor of 10, so the 4 come from the trim below it, whose call sees 6
  // left.
  EXPECT_EQ(cache.ReleaseCachedPages(NHugePages(4)), NHugePages(4));
  EXPECT_EQ(huge_cache_test_seen.size(), 2u);
  EXPECT(huge_cache_test_seen.back() == (std::pair<uintptr_t, size_t>{6, 6}));
  huge_cache_test_observed = nullptr;
}

TEST_CASE("HugeCache grows its limit on a miss after a recent dip") {
  HugeCacheFixture f;
  std::vector<HugeRange> held;
  // Usage only rises, so the off-peak maximum is 0 and none of these misses finds a dip.
  for (int i = 0; i < 100; ++i) held.push_back(f.Get(1, true));
  EXPECT_EQ(f.cache.limit(), NHugePages(10));  // no dip yet
  // Usage falls from 100 to 40. The cache keeps 10 of the 60 huge pages, and the other 50 go to
  // the system.
  for (int i = 0; i < 60; ++i) {
    f.cache.Release(held.back());
    held.pop_back();
  }
  EXPECT_EQ(f.cache.limit(), NHugePages(10));
  EXPECT_EQ(f.cache.size(), NHugePages(10));
  for (int i = 0; i < 10; ++i) held.push_back(f.Get(1, false));
  EXPECT_EQ(f.cache.limit(), NHugePages(10));  // hits do not grow it
  // The clock has not moved, so the low in the window is the 1 of the very first get, not the 40
  // after the releases.
  held.push_back(f.Get(1, true));
  // Usage 51: risen 50 above its low, after a fall of 60: 50 + 5.
  EXPECT_EQ(f.cache.limit(), NHugePages(55));
  for (int i = 0; i < 49; ++i) held.push_back(f.Get(1, true));
  // Usage back at 100: the fall of 60 bounds the dip; 60 + 6.
  EXPECT_EQ(f.cache.limit(), NHugePages(66));
  for (const HugeRange& r : held) f.cache.Release(r);
}

TEST_CASE("HugeCache shrinks its limit after 2 s of a well-filled cache") {
  struct Case {
    uintptr_t dip;       // sets the limit to dip + dip / 10
    uintptr_t taken;     // taken from the cache 2.2 s later and given back at once
    uintptr_t limit;     // limit afterwards
    uintptr_t released;  // huge pages the shrink released
  };
  const Case cases[] = {
      {91, 50, 75, 25},  // limit 100, low 50: drop 25
      {91, 81, 100, 0},  // low 19 is below 100 / 5: the limit is about right
      {11, 1, 10, 2},    // limit 12, low 11: drop 5 leaves 7, raised to 10
  };
  for (const Case& c : cases) {
    CAPTURE(c.dip);
    CAPTURE(c.taken);
    HugeCacheFixture f;
    // The limit grows only on a miss after a dip, hence two rounds: the first release leaves 10
    // cached, too few for the second get, which misses and sets the limit.
    const HugeRange first = f.Get(c.dip, true);
    f.cache.Release(first);
    const HugeRange second = f.Get(c.dip, true);
    const uintptr_t limit = c.dip + c.dip / 10;
    REQUIRE_EQ(f.cache.limit(), NHugePages(limit));
    f.cache.Release(second);
    // The 10 left from the first round plus the dip exceed the limit, so the release has trimmed
    // 101 to 100, or 21 to 12.
    REQUIRE_EQ(f.cache.size(), NHugePages(limit));
    // Marks where the setup's calls end, so that only the shrink's releases are summed.
    const size_t calls = release_log.size();

    // 2.2 s is past the 2 s delay and moves on 17 epochs, more than the size tracker's 16. The
    // shrink therefore sees only the size that the next get leaves: 100 - 50 = 50 in the first
    // case.
    f.clock.Advance(2.2);
    const HugeRange hit = f.Get(c.taken, false);
    f.cache.Release(hit);
    EXPECT_EQ(f.cache.limit(), NHugePages(c.limit));
    EXPECT_EQ(f.cache.size(), NHugePages(c.limit));
    size_t released = 0;
    for (size_t i = calls; i < release_log.size(); ++i) {
      released += release_log[i].length / kHugePageSize;
    }
    EXPECT_EQ(released, c.released);
  }
}

TEST_CASE("HugeCache periodic release") {
  SUBCASE("an empty cache releases nothing") {
    HugeCacheFixture f;
    // A size tracker without reports reads 0, below a fifth of the limit, so the limit stays, and
    // the trim to 0 finds no run.
    EXPECT_EQ(f.cache.ReleaseCachedPages(NHugePages(5)), NHugePages(0));
    EXPECT(release_log.empty());
    EXPECT_EQ(HugeCacheTextLine(f.Text(), "HugeCache: 0 MiB fast"),
              "HugeCache: 0 MiB fast unbacked, 0 MiB periodic");
  }
  SUBCASE("a cache at its limit releases what is asked below it") {
    HugeCacheFixture f;
    f.cache.Release(f.Get(10, true));
    // The floor keeps the limit at 10, so the first trim finds nothing and the second goes down to
    // 10 - 4 = 6. At 2 MiB each, the 4 count as 8 MiB.
    EXPECT_EQ(f.cache.ReleaseCachedPages(NHugePages(4)), NHugePages(4));
    EXPECT_EQ(f.cache.size(), NHugePages(6));
    EXPECT_EQ(f.cache.limit(), NHugePages(10));
    EXPECT_EQ(f.alloc.used(), NHugePages(6));
    EXPECT_EQ(HugeCacheTextLine(f.Text(), "HugeCache: 0 MiB fast"),
              "HugeCache: 0 MiB fast unbacked, 8 MiB periodic");
  }
  SUBCASE("unbacked huge pages go straight to the huge allocator") {
    HugeCacheFixture f;
    const HugeRange r = f.Get(4, true);
    // These pages are unbacked already, so they bypass the cached runs and no release call is
    // made.
    f.cache.ReleaseUnbacked(r);
    EXPECT_EQ(f.cache.usage(), NHugePages(0));
    EXPECT_EQ(f.cache.size(), NHugePages(0));
    EXPECT_EQ(f.alloc.used(), NHugePages(0));
    EXPECT(release_log.empty());
  }
}

TEST_CASE("HugeCache reports") {
  HugeCacheFixture f;
  // 2 of the 12 are released at once, the 4 MiB below. The peak of 12 huge pages makes the
  // off-peak value 24 MiB while usage is 0.
  f.cache.Release(f.Get(12, true));
  // Half a second with 10 huge pages (20 MiB) cached: 10 MiB*s.
  f.clock.Advance(0.5);
  EXPECT_EQ(f.Text(),
            "HugeCache: contains unused, backed hugepage(s) (kCacheTime = 1000ms)\n"
            "HugeCache: 10 / 10 hugepages cached / cache limit (0.000 hit rate, 1.000 overflow "
            "rate)\n"
            "HugeCache: 4 MiB fast unbacked, 0 MiB periodic\n"
            "HugeCache: 10 MiB*s cached since startup\n"
            "HugeCache: recent usage range: 0 min - 0 curr -  24 max MiB\n"
            "HugeCache: recent offpeak range: 0 min - 24 curr - 24 max MiB\n"
            "HugeCache: recent cache range: 20 min - 20 curr - 20 max MiB\n"
            "\nHugeCache: window 1000ms * 600"
            "\nHugeCache: Usage timeseries 599:0:12,\n");

  char buf[4096];
  Printer out(buf, sizeof(buf));
  {
    PbtxtRegion region(&out, pcmalloc::pcmalloc_internal::kTopRegion);
    f.cache.PrintInPbtxt(&region);
  }
  // The same state as in the text above, in bytes: the clock has not moved since, so the regret is
  // still 10 MiB*s.
  EXPECT_EQ(std::string(buf, sizeof(buf) - out.SpaceRemaining()),
            " huge_cache_time_const: 1000 cached_huge_page_bytes: 20971520"
            " max_cached_huge_page_bytes: 20971520 huge_cache_hit_rate: 0"
            " huge_cache_overflow_rate: 1 fast_unbacked_bytes: 4194304 periodic_unbacked_bytes: 0"
            " huge_cache_regret: 10"
            " huge_cache_usage_stats { min_bytes: 0 current_bytes: 0 max_bytes: 25165824}"
            " huge_cache_offpeak_stats { min_bytes: 0 current_bytes: 25165824"
            " max_bytes: 25165824}"
            " huge_cache_cache_stats { min_bytes: 20971520 current_bytes: 20971520"
            " max_bytes: 20971520}"
            " huge_cache_history { window_ms: 1000 epochs: 600"
            " measurements { epoch: 599 min_bytes: 0 max_bytes: 25165824}}");
}

}  // namespace
