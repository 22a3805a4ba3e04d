/*
 * Checks option parsing and printing, the prediction margin, the database's reference counts and
 * eviction order, and the tracker that feeds site statistics. Sites are made from numbers, so a
 * test can name one again and get the same key. The database tests hold raw entry pointers and
 * rely on the references they took to keep evicted entries readable. The tracker test runs on a
 * fake clock, so span ages are exact and nothing sleeps.
 */
#include "pcmalloc/internal/lifetime_predictions.h"

#include <cstring>
#include <string>
#include <vector>

#include "pcmalloc/huge_test_util.h"
#include "pcmalloc/internal/lifetime_tracker.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::LifetimeDatabase;
using pcmalloc::pcmalloc_internal::LifetimePredictionOptions;
using pcmalloc::pcmalloc_internal::LifetimeStats;
using pcmalloc::pcmalloc_internal::LifetimeTrackerImpl;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::huge_testing::FakeClockScope;
using pcmalloc::pcmalloc_internal::huge_testing::kFakeClock;
using Mode = LifetimePredictionOptions::Mode;
using Strategy = LifetimePredictionOptions::Strategy;
using Tracker = LifetimeTrackerImpl<LifetimeDatabase, LifetimeStats>;

std::string PrintedOptions(const LifetimePredictionOptions& o) {
  char buf[256] = {};
  Printer out(buf, sizeof(buf));
  o.Print(&out);
  return buf;
}

// A distinct stack per number: two frames made of the number.
LifetimeDatabase::Key SiteKey(uintptr_t site) {
  // Site 0 gives a first frame of 8 and site 1 gives 24; the second frame is the same for all.
  // Frames past the depth stay unset, which is fine because hashing and comparison stop at the
  // depth.
  LifetimeDatabase::Key k;
  k.depth = 2;
  k.stack[0] = reinterpret_cast<void*>(site * 16 + 8);
  k.stack[1] = reinterpret_cast<void*>(0x1000);
  return k;
}

TEST_CASE("Lifetime options parse from their flag text") {
  struct Case {
    const char* text;
    Mode mode;
    Strategy strategy;
    int threshold_ms;
    bool error;
    // Null where only the parsed values are checked.
    const char* printed;
  } const cases[] = {
      {"disabled", Mode::kDisabled, Strategy::kPredictRegion, 500, false, "disabled"},
      {"enabled", Mode::kEnabled, Strategy::kPredictRegion, 500, false,
       "enabled / short-lived regions"},
      {"counterfactual;always_region;250", Mode::kCounterfactual, Strategy::kAlwaysRegion, 250,
       false, "counterfactual / always region"},
      {"enabled;predict_region;-3", Mode::kEnabled, Strategy::kPredictRegion, -3, false,
       "enabled / short-lived regions"},
      {"enabled;always_region; 42 ", Mode::kEnabled, Strategy::kAlwaysRegion, 42, false,
       "enabled / always region"},
      // Malformed texts: the defaults, flagged.
      {"", Mode::kDisabled, Strategy::kPredictRegion, 500, true,
       "disabled (default due to flag parse error!)"},
      {"counterfactual;always_region;250;1", Mode::kDisabled, Strategy::kPredictRegion, 500, true,
       "disabled (default due to flag parse error!)"},
      {"enabled;sometimes", Mode::kDisabled, Strategy::kPredictRegion, 500, true, nullptr},
      {"enabled;", Mode::kDisabled, Strategy::kPredictRegion, 500, true, nullptr},
      {"enabled;always_region;1.5", Mode::kDisabled, Strategy::kPredictRegion, 500, true, nullptr},
      {"enabled;always_region;99999999999", Mode::kDisabled, Strategy::kPredictRegion, 500, true,
       nullptr},
      {"disabled;always_region", Mode::kDisabled, Strategy::kPredictRegion, 500, true, nullptr},
      {"Enabled", Mode::kDisabled, Strategy::kPredictRegion, 500, true, nullptr},
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    CAPTURE(text);
    const LifetimePredictionOptions o = LifetimePredictionOptions::FromFlag(c.text);
    EXPECT(o.mode() == c.mode);
    EXPECT(o.strategy() == c.strategy);
    EXPECT(o.threshold() == core::Milliseconds(c.threshold_ms));
    EXPECT_EQ(o.error(), c.error);
    if (c.printed != nullptr) EXPECT_EQ(PrintedOptions(o), c.printed);
  }
}

TEST_CASE("A site is predicted short-lived past ten more short-lived than long-lived spans") {
  struct Case {
    int short_lived, long_lived;
    // The comparison is strict: with 4 long-lived spans 15 exceeds 14, but with 5 it only equals
    // 15 and the site is not predicted short-lived.
    bool predicted;
  } const cases[] = {{0, 0, false}, {10, 0, false}, {11, 0, true}, {15, 4, true}, {15, 5, false}};
  for (const Case& c : cases) {
    CAPTURE(c.short_lived);
    CAPTURE(c.long_lived);
    LifetimeStats s;
    for (int i = 0; i < c.short_lived; ++i) s.IncShortLived();
    for (int i = 0; i < c.long_lived; ++i) s.IncLongLived();
    EXPECT_EQ(s.IsPredictedShortLived(), c.predicted);
  }
}

TEST_CASE("LifetimeDatabase finds a site again and counts references") {
  LifetimeDatabase db;
  const LifetimeDatabase::Key a = SiteKey(1);
  LifetimeDatabase::Key a_longer = a;
  a_longer.depth = 3;
  a_longer.stack[2] = nullptr;
  LifetimeStats* s1 = db.LookupOrAddLifetimeStats(&a);
  LifetimeStats* s2 = db.LookupOrAddLifetimeStats(&a);
  REQUIRE(s1 != nullptr);
  EXPECT(s1 == s2);
  // One reference for the table and one for each of the two lookups.
  EXPECT_EQ(s1->refcount(), 3);
  // A deeper stack with the same first frames is another site.
  LifetimeStats* s3 = db.LookupOrAddLifetimeStats(&a_longer);
  EXPECT(s3 != s1);
  EXPECT_EQ(db.size(), 2u);
  db.RemoveLifetimeStatsReference(s1);
  db.RemoveLifetimeStatsReference(s2);
  db.RemoveLifetimeStatsReference(s3);
  // Reading s1 is still valid after its lookups were given back, because the table's own reference
  // remains.
  EXPECT_EQ(s1->refcount(), 1);
}

TEST_CASE("LifetimeDatabase evicts the least recently looked-up site at the 1025th") {
  // The counter covers the whole process, so the test compares with its starting value rather than
  // with zero.
  const int64_t bytes_before =
      LifetimeDatabase::arena_stats().bytes_in_use.load(std::memory_order_relaxed);
  {
    // The inner block destroys the database before the final byte count is read.
    LifetimeDatabase db;
    std::vector<LifetimeStats*> sites;
    for (uintptr_t i = 0; i < LifetimeDatabase::kMaxDatabaseSize; ++i) {
      const LifetimeDatabase::Key k = SiteKey(i);
      sites.push_back(db.LookupOrAddLifetimeStats(&k));
      REQUIRE(sites.back() != nullptr);
    }
    EXPECT_EQ(db.size(), LifetimeDatabase::kMaxDatabaseSize);
    EXPECT_EQ(db.evictions(), 0u);
    // Site 0 becomes the most recent: site 1 is now the oldest.
    const LifetimeDatabase::Key k0 = SiteKey(0);
    // This second lookup also takes a second reference on site 0, which must be given back at the
    // end.
    EXPECT(db.LookupOrAddLifetimeStats(&k0) == sites[0]);
    // Marks the old entry, so that it can be told from the new one made for the same stack later.
    sites[1]->IncShortLived();

    // 5000 lies outside the 0 to 1023 used to fill the table, so this lookup has to add an entry.
    const LifetimeDatabase::Key fresh = SiteKey(5000);
    LifetimeStats* f = db.LookupOrAddLifetimeStats(&fresh);
    REQUIRE(f != nullptr);
    EXPECT_EQ(db.evictions(), 1u);
    EXPECT_EQ(db.size(), LifetimeDatabase::kMaxDatabaseSize);
    // The evicted entry lives on for the holder of its lookup's reference.
    EXPECT_EQ(sites[1]->refcount(), 1);
    EXPECT_EQ(sites[1]->short_lived_count(), 1u);
    // The same pointer shows that site 0 survived the eviction. This is its third reference.
    EXPECT(db.LookupOrAddLifetimeStats(&k0) == sites[0]);
    const int64_t with_evicted =
        LifetimeDatabase::arena_stats().bytes_in_use.load(std::memory_order_relaxed);
    // The last reference goes here and the entry is freed. Its table node was already freed at
    // eviction, so the count falls by the size of the statistics alone.
    db.RemoveLifetimeStatsReference(sites[1]);
    EXPECT_EQ(LifetimeDatabase::arena_stats().bytes_in_use.load(std::memory_order_relaxed),
              with_evicted - static_cast<int64_t>(sizeof(LifetimeStats)));
    // Site 1 comes back as a new entry, evicting the next oldest (site 2).
    const LifetimeDatabase::Key k1 = SiteKey(1);
    // The recency order is now 2 to 1023, then 5000, then 0, so site 2 sits at the head.
    LifetimeStats* again = db.LookupOrAddLifetimeStats(&k1);
    REQUIRE(again != nullptr);
    EXPECT_EQ(again->short_lived_count(), 0u);
    EXPECT_EQ(db.evictions(), 2u);
    EXPECT_EQ(sites[2]->refcount(), 1);
    // Starts at 2 because the reference on site 1 was given back above and its entry is gone. Site
    // 2 is freed by this loop, while the others remain until the database is destroyed.
    for (size_t i = 2; i < sites.size(); ++i) db.RemoveLifetimeStatsReference(sites[i]);
    // Three releases match the three lookups of site 0: the fill and the two repeats.
    db.RemoveLifetimeStatsReference(sites[0]);
    db.RemoveLifetimeStatsReference(sites[0]);
    db.RemoveLifetimeStatsReference(sites[0]);
    db.RemoveLifetimeStatsReference(f);
    db.RemoveLifetimeStatsReference(again);
  }
  // Everything the table held went with it.
  EXPECT_EQ(LifetimeDatabase::arena_stats().bytes_in_use.load(std::memory_order_relaxed),
            bytes_before);
}

TEST_CASE("LifetimeTracker counts spans freed before the threshold as short-lived") {
  FakeClockScope clock(/*now=*/1000, /*freq=*/1000);  // ticks are milliseconds
  LifetimeDatabase db;
  Tracker tracker(&db, core::Milliseconds(500), kFakeClock);
  // At 1000 ticks a second, 500 ms is 500 ticks.
  EXPECT_EQ(tracker.timeout_ticks(), 500);
  const LifetimeDatabase::Key k = SiteKey(7);
  LifetimeStats* site = db.LookupOrAddLifetimeStats(&k);
  REQUIRE(site != nullptr);
  (void)db.LookupOrAddLifetimeStats(&k);
  // The table's reference plus one for each of the two spans tracked on this site below. The count
  // falls to 2 when the first is freed and to 1 when the second expires.
  REQUIRE_EQ(site->refcount(), 3);

  // Freed after 100 ms, predicted long-lived: short-lived, and an overestimate.
  Tracker::Tracker quick;
  tracker.AddAllocation(&quick, site, /*predicted_short_lived=*/false);
  // The clock advances in seconds, so this is 100 ticks, below the 500 of the threshold.
  clock.Advance(0.1);
  tracker.RemoveAllocation(&quick);
  EXPECT_EQ(site->short_lived_count(), 1u);
  EXPECT_EQ(site->long_lived_count(), 0u);
  EXPECT_EQ(tracker.overestimated_lifetimes(), 1u);
  EXPECT_EQ(site->refcount(), 2);
  EXPECT(!quick.is_tracked());

  // Freed after 600 ms, predicted short-lived; another placement in between finds it expired.
  Tracker::Tracker slow;
  tracker.AddAllocation(&slow, site, /*predicted_short_lived=*/true);
  clock.Advance(0.6);
  Tracker::Tracker other;
  // A null site is allowed: the span is tracked without statistics. Adding it is what makes the
  // tracker notice that the earlier span, now 600 ticks old, has expired.
  tracker.AddAllocation(&other, nullptr, /*predicted_short_lived=*/false);
  EXPECT_EQ(site->long_lived_count(), 1u);
  EXPECT_EQ(tracker.expired_lifetimes(), 1u);
  EXPECT_EQ(site->refcount(), 1);
  // This span was already counted as long-lived when it expired, so freeing it must leave both
  // site counts unchanged.
  tracker.RemoveAllocation(&slow);
  EXPECT_EQ(site->short_lived_count(), 1u);
  EXPECT_EQ(site->long_lived_count(), 1u);
  // The clock has not moved since this span was added, so it is short-lived against a long-lived
  // prediction and brings the overestimates to 2. The long-lived predictions are this span and the
  // first one; the short-lived one is the span that expired.
  tracker.RemoveAllocation(&other);
  EXPECT_EQ(tracker.short_lived_predictions(), 1u);
  EXPECT_EQ(tracker.long_lived_predictions(), 2u);
  EXPECT_EQ(tracker.overestimated_lifetimes(), 2u);

  // A record that tracks nothing is left alone.
  Tracker::Tracker zero;
  tracker.RemoveAllocation(&zero);
  EXPECT_EQ(tracker.overestimated_lifetimes(), 2u);
}

}  // namespace
