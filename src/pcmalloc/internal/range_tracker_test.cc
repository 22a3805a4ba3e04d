/*
 * Runs Bitmap and RangeTracker against a plain std::vector<bool> that is updated by the same
 * operations and searched by simple loops, so each answer is checked by slower but obvious code.
 * The random sequences use fixed seeds, so a failing step can be repeated by its captured number.
 * Two further cases use sizes worked out by hand: a tie between equal free runs, and a request too
 * large for what is left, which is run in a child process.
 */
#include "pcmalloc/internal/range_tracker.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::Bitmap;
using pcmalloc::pcmalloc_internal::RangeTracker;

TEST_CASE("Bitmap agrees with a model through random range writes and searches") {
  constexpr size_t kN = 512;
  Bitmap<kN> bits;
  std::vector<bool> model(kN, false);
  std::mt19937 rng(3);
  for (int step = 0; step < 20000; ++step) {
    const size_t start = rng() % kN;
    // The length may be 0 and may reach the end exactly: start 500 gives 0 to 12, so both empty
    // ranges and ranges ending at bit 512 are covered.
    const size_t n = rng() % (kN - start + 1);
    const bool value = rng() % 2 == 0;
    bits.SetRangeValue(start, n, value);
    std::fill(model.begin() + static_cast<ptrdiff_t>(start),
              model.begin() + static_cast<ptrdiff_t>(start + n), value);

    const size_t at = rng() % kN;
    const size_t len = rng() % (kN - at + 1);
    CAPTURE(step);
    CAPTURE(at);
    REQUIRE_EQ(bits.GetBit(at), model[at]);
    REQUIRE_EQ(bits.CountBits(at, len),
               static_cast<size_t>(std::count(model.begin() + static_cast<ptrdiff_t>(at),
                                              model.begin() + static_cast<ptrdiff_t>(at + len),
                                              true)));
    // The scan includes `at` itself and stops at kN, which is therefore the expected answer when
    // nothing is found.
    size_t set = at;
    while (set < kN && !model[set]) ++set;
    REQUIRE_EQ(bits.FindSet(at), set);
    size_t clear = at;
    while (clear < kN && model[clear]) ++clear;
    REQUIRE_EQ(bits.FindClear(at), clear);
    // `back` is one past the bit under test, so the loop can stop at 0 without wrapping. With only
    // bit 3 set and at = 5 it goes 6, 5, 4 and expects 3; reaching 0 means no set bit, reported as
    // the largest size_t.
    size_t back = at + 1;
    while (back > 0 && !model[back - 1]) --back;
    REQUIRE_EQ(bits.FindSetBackward(at), back == 0 ? ~size_t{0} : back - 1);
  }
  EXPECT_EQ(bits.FindSet(kN), kN);
  bits.SetRangeValue(0, kN, false);
  EXPECT(bits.IsZero());
  EXPECT_EQ(bits.FindSet(0), kN);
  EXPECT_EQ(bits.FindClear(0), 0u);
}

// The free runs of a model as (start, length), in address order.
std::vector<std::pair<size_t, size_t>> TrackerModelRuns(const std::vector<bool>& used) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < used.size();) {
    if (used[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < used.size() && !used[j]) ++j;
    // The run is [i, j): used = {1, 0, 0, 1} gives (1, 2).
    runs.emplace_back(i, j - i);
    i = j;
  }
  return runs;
}

TEST_CASE("RangeTracker allocates best fit and keeps its longest free run") {
  RangeTracker<256> tracker;
  EXPECT_EQ(tracker.longest_free(), 256u);
  std::vector<bool> model(256, false);
  std::vector<std::pair<size_t, size_t>> allocs;
  std::mt19937 rng(11);
  for (int step = 0; step < 20000; ++step) {
    CAPTURE(step);
    // A full tracker must take the other branch: the modulus below would be 0, and a request that
    // no run holds ends the process.
    if (rng() % 2 == 0 && tracker.longest_free() > 0) {
      const size_t n = 1 + rng() % std::min<size_t>(tracker.longest_free(), 40);
      // Best fit: the smallest run that holds n, the lowest such run on ties.
      size_t best = 256;
      size_t best_len = 0;
      for (const auto& [start, len] : TrackerModelRuns(model)) {
        // 256 means that no run was chosen yet. The strict < keeps the earlier run on equal
        // lengths, since runs arrive in address order.
        if (len >= n && (best == 256 || len < best_len)) {
          best = start;
          best_len = len;
        }
      }
      const size_t got = tracker.FindAndMark(n);
      REQUIRE_EQ(got, best);
      std::fill(model.begin() + static_cast<ptrdiff_t>(got),
                model.begin() + static_cast<ptrdiff_t>(got + n), true);
      allocs.emplace_back(got, n);
    } else if (!allocs.empty()) {
      const size_t k = rng() % allocs.size();
      // A copy, not a reference: the erase below moves other elements into this place before start
      // and n are used.
      const auto [start, n] = allocs[k];
      allocs.erase(allocs.begin() + static_cast<ptrdiff_t>(k));
      tracker.Unmark(start, n);
      std::fill(model.begin() + static_cast<ptrdiff_t>(start),
                model.begin() + static_cast<ptrdiff_t>(start + n), false);
    }
    size_t longest = 0;
    size_t used = 0;
    for (const auto& [start, len] : TrackerModelRuns(model)) longest = std::max(longest, len);
    for (bool b : model) used += b ? 1 : 0;
    REQUIRE_EQ(tracker.longest_free(), longest);
    REQUIRE_EQ(tracker.used(), used);
    REQUIRE_EQ(tracker.allocs(), allocs.size());
  }
}

TEST_CASE("RangeTracker's longest free run after taking from one of two equal runs") {
  RangeTracker<256> tracker;
  // Runs [0, 100) and [156, 256) free, both 100 long.
  REQUIRE_EQ(tracker.FindAndMark(100), 0u);
  // These 56 stay marked to the end and keep the two freed runs from merging: 100 + 56 + 100 =
  // 256.
  REQUIRE_EQ(tracker.FindAndMark(56), 100u);
  REQUIRE_EQ(tracker.FindAndMark(100), 156u);
  tracker.Unmark(0, 100);
  tracker.Unmark(156, 100);
  REQUIRE_EQ(tracker.longest_free(), 100u);
  // The lower of the two equal runs wins; the other keeps the longest at 100.
  EXPECT_EQ(tracker.FindAndMark(30), 0u);
  EXPECT_EQ(tracker.longest_free(), 100u);
  // Taking 30 left [30, 100), 70 long, so 90 fits only at 156. That leaves 10 there, and the
  // longest run drops to 70.
  EXPECT_EQ(tracker.FindAndMark(90), 156u);
  EXPECT_EQ(tracker.longest_free(), 70u);
}

TEST_CASE("RangeTracker ends the process on a request no run holds") {
  // The first request leaves 131072 - 131000 = 72, too few for 100.
  const testing::ChildResult r = testing::RunInChild([] {
    RangeTracker<131072> tracker;
    (void)tracker.FindAndMark(131000);
    (void)tracker.FindAndMark(100);
  });
  EXPECT(r.Aborted());
  // The failed condition must be named in the output, so that a crash for another reason does not
  // pass.
  EXPECT_NE(r.output.find("best_index < N"), std::string::npos);
}

}  // namespace
