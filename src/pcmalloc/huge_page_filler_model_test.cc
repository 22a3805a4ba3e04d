// A seeded random run of the huge page filler against a model that knows every page: which are
// used and which are released, per huge page. After each step the filler's counters, its counts
// of huge pages per list group and density, and each record's state must match the model.
#include <algorithm>
#include <bitset>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "pcmalloc/huge_page_filler.h"
#include "pcmalloc/huge_page_filler_test_util.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::HugeLength;
using pcmalloc::pcmalloc_internal::HugePageFiller;
using pcmalloc::pcmalloc_internal::HugePageFillerStats;
using pcmalloc::pcmalloc_internal::kHugePageSize;
using pcmalloc::pcmalloc_internal::kPageSize;
using pcmalloc::pcmalloc_internal::kPagesPerHugePage;
using pcmalloc::pcmalloc_internal::Length;
using pcmalloc::pcmalloc_internal::NHugePages;
using pcmalloc::pcmalloc_internal::PageId;
using pcmalloc::pcmalloc_internal::PageTracker;
using pcmalloc::pcmalloc_internal::SkipSubreleaseIntervals;
using pcmalloc::pcmalloc_internal::huge_testing::fake_freq;
using pcmalloc::pcmalloc_internal::huge_testing::fake_now;
using pcmalloc::pcmalloc_internal::huge_testing::FillerFixture;
using pcmalloc::pcmalloc_internal::huge_testing::release_fails;
using pcmalloc::pcmalloc_internal::huge_testing::release_log;
using Run = FillerFixture::Run;
using PageBits = std::bitset<kPagesPerHugePage>;

// The values index Coverage::taken_from, and the test's closing message prints them in this order.
enum class Group { kRegular, kDonated, kPartial, kReleased };

// One huge page as two bitmaps. A page is never both used and released: Get clears the released
// bit of what it takes, and Release checks that a page is free before marking it.
struct ModelHugePage {
  PageBits used;
  PageBits released;
  bool many = false;
  bool donated = false;  // still in the donated lists

  size_t free() const { return kPagesPerHugePage - used.count(); }
  // Follows the split in AddToFillerList, but from the bitmaps: with 156 free pages, 155 released
  // is partial and 156 is released. A full huge page that isn't donated is regular.
  Group group() const {
    if (donated) return Group::kDonated;
    if (released.none()) return Group::kRegular;
    return released.count() < free() ? Group::kPartial : Group::kReleased;
  }
  // The smallest free run that holds n (the lowest on ties); kPagesPerHugePage when none.
  size_t BestFit(size_t n, size_t* longest) const {
    // 512 exceeds any possible run, so the first run that fits is accepted. Free runs of 10 at
    // page 0, 4 at page 50 and 4 at page 90 give 50 for n = 3, with a longest run of 10.
    size_t best = kPagesPerHugePage, best_len = 2 * kPagesPerHugePage;
    *longest = 0;
    for (size_t i = 0; i < kPagesPerHugePage;) {
      if (used[i]) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < kPagesPerHugePage && !used[j]) ++j;
      *longest = std::max(*longest, j - i);
      // The strict comparison keeps the lowest run among equal lengths.
      if (j - i >= n && j - i < best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    return best;
  }
  // The longest free run, recomputed by Refresh after every change of `used`.
  size_t Longest() const { return longest; }
  // Wanted for the longest run alone; the position found is dropped.
  void Refresh() { BestFit(1, &longest); }

  size_t longest = kPagesPerHugePage;
};

// Runs the filler and a per-page copy of its state side by side. Each operation predicts or
// verifies its own outcome and updates the copy, and Check then compares the two in full. Since
// live_ lists the runs still to be freed, an entry there must match used bits in hps_.
class FillerModel {
 public:
  explicit FillerModel(uint64_t seed) : rng_(seed) {}

  void Step() {
    // Put and Release judge the system calls of their own step, so the log must start empty.
    release_log.clear();
    release_fails = false;
    // Out of 100 draws, 43 get, 1 donates, 44 free, 7 release and 5 move the clock. At 300 live
    // runs the first two branches are closed and their draws fall through to Put, which keeps the
    // population bounded.
    const int op = Uniform(0, 99);
    if (op < 43 && live_.size() < 300) {
      Get();
    } else if (op < 44 && live_.size() < 300) {
      Donate();
    } else if (op < 88) {
      if (!live_.empty()) Put();
    } else if (op < 95) {
      Release();
    } else {
      MoveClock();
    }
    Check();
  }

  // How often each interesting path ran: a run that misses one tests less than it claims.
  struct Coverage {
    size_t taken_from[4] = {};  // TryGet hits by group
    size_t contributed = 0;
    size_t emptied_broken = 0;  // Puts that released a whole broken huge page
    size_t released_calls = 0;
  };
  const Coverage& coverage() const { return coverage_; }
  const HugePageFiller& filler() { return f_.filler(); }

  // Frees every run left, checking as it goes.
  void Drain() {
    while (!live_.empty()) {
      release_log.clear();
      Put();
      Check();
    }
    REQUIRE_EQ(f_.filler().size(), NHugePages(0));
  }

 private:
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Agrees with the filler only when it separates few from many: 16 objects give 0 and 17 give 1.
  size_t Density(size_t objects) const {
    return objects >= HugePageFiller::kManyObjectsThreshold ? 1 : 0;
  }

  // Predicts the group and list index from the model, then calls TryGet and compares. The
  // prediction has to come first, because ListIndex reads the live record and TryGet changes it.
  void Get() {
    // One draw in ten spans the full range of sizes; the rest stay at 24 pages or fewer, so that
    // many runs share a huge page.
    const size_t n = Uniform(0, 9) == 0 ? Uniform(1, 255) : Uniform(1, 24);
    // 16 and 17 sit on either side of the density threshold.
    static constexpr size_t kObjects[] = {1, 4, 16, 17, 64};
    const size_t objects = kObjects[Uniform(0, 4)];
    const size_t d = Density(objects);

    // The first group in search order with a fitting huge page, and the least list index there
    // (the donated lists are indexed by the longest free range alone).
    const Group order[] = {Group::kRegular, Group::kDonated, Group::kPartial, Group::kReleased};
    std::map<PageTracker*, size_t> index_before;
    bool found = false;
    Group want_group = Group::kRegular;
    size_t want_index = 0;
    for (Group g : order) {
      // Many-objects requests pass over donated huge pages, as in TryGet.
      if (g == Group::kDonated && d == 1) continue;
      for (const auto& [pt, hp] : hps_) {
        if (hp.group() != g || (g != Group::kDonated && hp.many != (d == 1))) continue;
        if (hp.Longest() < n) continue;
        // The index comes from the filler's own function, so this checks which record is chosen,
        // not the index formula.
        const size_t index =
            g == Group::kDonated ? hp.Longest() : HugePageFiller::ListIndex(pt);
        index_before[pt] = index;
        if (!found || index < want_index) want_index = index;
        found = true;
        want_group = g;
      }
      if (found) break;
    }

    const HugePageFiller::TryGetResult r = f_.filler().TryGet(Length(n), objects);
    REQUIRE_EQ(r.pt != nullptr, found);
    if (r.pt == nullptr) {
      ++coverage_.contributed;
      // With no room anywhere, a new huge page comes in with the run at its first n pages.
      const Run run = f_.Contribute({Length(n)}, objects);
      ModelHugePage hp;
      hp.many = d == 1;
      for (size_t i = 0; i < n; ++i) hp.used.set(i);
      hp.Refresh();
      hps_[run.pt] = hp;
      live_.push_back(run);
      return;
    }
    auto it = hps_.find(r.pt);
    REQUIRE(it != hps_.end());
    ModelHugePage& hp = it->second;
    REQUIRE(hp.group() == want_group);
    ++coverage_.taken_from[static_cast<int>(want_group)];
    // Several records can share the least index, so the index is compared and not the record.
    REQUIRE_EQ(index_before[r.pt], want_index);
    // Best fit inside the huge page.
    size_t longest;
    const size_t best = hp.BestFit(n, &longest);
    const size_t index = (r.page - r.pt->location().first_page()).raw_num();
    REQUIRE_EQ(index, best);
    for (size_t i = index; i < index + n; ++i) {
      hp.used.set(i);
      // A released page that is handed out again counts as backed from here on.
      hp.released.reset(i);
    }
    hp.Refresh();
    // The first allocation from a donated huge page moves it to the regular lists.
    hp.donated = false;
    live_.push_back({r.pt, r.page, Length(n), objects});
  }

  void Donate() {
    // One donation in ten fills its huge page completely, giving a donated record with no free
    // page.
    const size_t n = Uniform(0, 9) == 0 ? 256 : Uniform(1, 255);
    const Run run = f_.Donate(Length(n));
    ModelHugePage hp;
    hp.donated = true;
    for (size_t i = 0; i < n; ++i) hp.used.set(i);
    hp.Refresh();
    hps_[run.pt] = hp;
    live_.push_back(run);
  }

  void Put() {
    const size_t k = Uniform(0, static_cast<int>(live_.size()) - 1);
    const Run run = live_[k];
    // Order in live_ doesn't matter, so the last run fills the gap and removal takes constant
    // time.
    live_[k] = live_.back();
    live_.pop_back();
    release_fails = Uniform(0, 9) == 0;
    ModelHugePage& hp = hps_.at(run.pt);
    const size_t index = (run.page - run.pt->location().first_page()).raw_num();
    bool all_used = true;
    for (size_t i = index; i < index + run.n.raw_num(); ++i) {
      // Gathers the result over the whole run; a false value would mean that the model had lost
      // track of a live run.
      all_used = all_used && hp.used[i];
      hp.used.reset(i);
    }
    REQUIRE(all_used);
    hp.Refresh();
    // Freeing part of a donated huge page also ends its donated status, since Put refiles it
    // through AddToFillerList.
    hp.donated = false;
    const bool emptied = f_.Put(run);
    REQUIRE_EQ(emptied, hp.used.none());
    if (!emptied) {
      // Only emptying a huge page may reach the system; an ordinary free must not.
      REQUIRE(release_log.empty());
      return;
    }
    const size_t backed = kPagesPerHugePage - hp.released.count();
    // A call is expected when some pages are released but not all. It covers the whole huge page,
    // yet only the pages still backed are credited: 216 when 40 were released, and none if the
    // call fails.
    if (hp.released.any() && backed > 0) {
      ++coverage_.emptied_broken;
      REQUIRE_EQ(release_log.size(), 1u);
      REQUIRE(release_log[0].start == run.pt->location().start_addr());
      REQUIRE_EQ(release_log[0].length, kHugePageSize);
      if (!release_fails) unaccounted_ += backed;
    } else {
      REQUIRE(release_log.empty());
    }
    hps_.erase(run.pt);
  }

  void Release() {
    const Length desired(Uniform(0, 600));
    SkipSubreleaseIntervals intervals;
    // Half of the draws leave the intervals unset, a quarter use a recent peak and a quarter use
    // short and long demand.
    switch (Uniform(0, 3)) {
      case 0:
        intervals.peak_interval = core::Seconds(Uniform(1, 30));
        break;
      case 1:
        intervals.short_interval = core::Seconds(Uniform(0, 10));
        intervals.long_interval = core::Seconds(Uniform(0, 30));
        break;
      default:
        break;
    }
    const bool partial = Uniform(0, 2) == 0;
    const bool hit_limit = Uniform(0, 4) == 0;
    release_fails = Uniform(0, 9) == 0;

    // Measured before the call, since the loop over the log changes the released bits these sums
    // depend on.
    size_t backed_free = 0, broken_backed_free = 0;
    for (const auto& [pt, hp] : hps_) {
      const size_t b = hp.free() - hp.released.count();
      backed_free += b;
      if (hp.group() == Group::kPartial) broken_backed_free += b;
    }
    // Kept apart for the same reason: the loop below needs to know which huge pages were broken
    // when the call began.
    std::map<PageTracker*, bool> broken_before;
    for (const auto& [pt, hp] : hps_) broken_before[pt] = hp.group() == Group::kPartial;

    const size_t unaccounted = unaccounted_;
    const Length got = f_.filler().ReleasePages(desired, intervals, partial, hit_limit);
    // ReleasePages takes the whole credit even if it exceeds the request, so the model drops it
    // too.
    unaccounted_ = 0;

    size_t released = 0;
    coverage_.released_calls += release_log.size();
    for (const auto& call : release_log) {
      const uintptr_t start = reinterpret_cast<uintptr_t>(call.start);
      PageTracker* owner = nullptr;
      for (auto& [pt, hp] : hps_) {
        // Clearing the low bits of the address gives the start of the huge page that contains it.
        if (pt->location().start_uintptr() == (start & ~(kHugePageSize - 1))) owner = pt;
      }
      REQUIRE(owner != nullptr);
      ModelHugePage& hp = hps_.at(owner);
      const size_t first = (start - owner->location().start_uintptr()) / kPageSize;
      const size_t len = call.length / kPageSize;
      REQUIRE(first + len <= kPagesPerHugePage);
      bool free_and_backed = true;
      for (size_t i = first; i < first + len; ++i) {
        // Bits are marked as the loop goes, so a page that was released successfully twice in one
        // call fails here as well.
        free_and_backed = free_and_backed && !hp.used[i] && !hp.released[i];
        if (!release_fails) hp.released.set(i);
      }
      REQUIRE(free_and_backed);
      if (!release_fails) released += len;
      // Broken huge pages go first: while they alone could meet the request, no unbroken huge
      // page is touched.
      const size_t want = std::max<size_t>(
          partial && !hit_limit ? std::max(desired.raw_num(), broken_backed_free)
                                : desired.raw_num(),
          unaccounted) - unaccounted;
      // Failed releases are left out because a failing pass over the broken huge pages yields zero
      // and the filler then moves on to unbroken ones.
      if (!intervals.SkipSubreleaseEnabled() && !release_fails && broken_backed_free >= want) {
        REQUIRE(broken_before[owner]);
      }
    }
    // Candidates leave the donated lists whether or not anything was released; the records say
    // which did.
    for (auto& [pt, hp] : hps_) hp.donated = pt->in_donated_lists();

    // The result must be exactly the credit plus the pages of successful calls.
    REQUIRE_EQ(got, Length(unaccounted + released));
    // A lower bound, as whole huge pages may overshoot. Wanting 500 with 20 credited and 300
    // backed free pages must return at least 320. Intervals may lower the amount, unless the limit
    // was hit.
    if (!release_fails && (!intervals.SkipSubreleaseEnabled() || hit_limit)) {
      size_t want = desired.raw_num();
      if (partial && !hit_limit) want = std::max(want, broken_backed_free);
      REQUIRE_GE(got.raw_num(), std::min(want, unaccounted + backed_free));
    }
  }

  void MoveClock() {
    const int r = Uniform(0, 99);
    // The step back is 30 seconds and needs more than 60 on the clock, so the time stays positive.
    if (r == 0 && fake_now > static_cast<int64_t>(60 * fake_freq)) {
      fake_now -= static_cast<int64_t>(30 * fake_freq);  // a clock that steps back
    } else if (r < 5) {
      // Jumps of 100 to 400 seconds outlast the longest interval Release draws, which is 30.
      fake_now += static_cast<int64_t>(Uniform(100, 400) * fake_freq);
    } else {
      fake_now += static_cast<int64_t>(Uniform(0, 3) * fake_freq);
    }
  }

  // Recounts everything from the bitmaps, so an error in a running counter shows up at the step
  // that caused it.
  void Check() {
    const HugePageFiller& filler = f_.filler();
    size_t used = 0, unmapped = 0;
    size_t used_in_partial = 0, used_in_released = 0;
    size_t regular[2] = {}, partial[2] = {}, released[2] = {}, full[2] = {}, donated = 0;
    for (const auto& [pt, hp] : hps_) {
      const size_t d = hp.many ? 1 : 0;
      used += hp.used.count();
      unmapped += hp.released.count();
      const bool record_agrees = pt->used_pages() == Length(hp.used.count()) &&
                                 pt->released_pages() == Length(hp.released.count()) &&
                                 pt->in_donated_lists() == hp.donated &&
                                 pt->has_many_objects() == hp.many &&
                                 pt->longest_free() == Length(hp.Longest());
      // The assertion is reached only on a mismatch, which spares one per record in each of the
      // many steps.
      if (!record_agrees) REQUIRE(record_agrees);
      switch (hp.group()) {
        case Group::kDonated:
          ++donated;
          break;
        case Group::kRegular:
          ++regular[d];
          // Counted among regular huge pages alone: a full one has no free page left to be
          // released, and a full donated one is not in this count.
          if (hp.used.all()) ++full[d];
          break;
        case Group::kPartial:
          ++partial[d];
          used_in_partial += hp.used.count();
          break;
        case Group::kReleased:
          ++released[d];
          used_in_released += hp.used.count();
          break;
      }
    }
    REQUIRE_EQ(filler.size(), NHugePages(hps_.size()));
    REQUIRE_EQ(filler.used_pages(), Length(used));
    REQUIRE_EQ(filler.unmapped_pages(), Length(unmapped));
    REQUIRE_EQ(filler.free_pages(), Length(hps_.size() * kPagesPerHugePage - used - unmapped));
    REQUIRE_EQ(filler.used_pages_in_partial_released(), Length(used_in_partial));
    REQUIRE_EQ(filler.used_pages_in_released(), Length(used_in_released));
    REQUIRE_EQ(filler.unaccounted_unmapped(), Length(unaccounted_));

    const HugePageFillerStats s = filler.GetStats();
    for (size_t d = 0; d < 2; ++d) {
      const bool lists_agree = s.fully_released_huge_pages[d] == NHugePages(released[d]) &&
                               s.partially_released_huge_pages[d] == NHugePages(partial[d]) &&
                               s.full_huge_pages[d] == NHugePages(full[d]);
      // On a mismatch the comparisons run again one by one, to show which count differs and at
      // which density.
      if (!lists_agree) {
        CAPTURE(d);
        REQUIRE_EQ(s.fully_released_huge_pages[d], NHugePages(released[d]));
        REQUIRE_EQ(s.partially_released_huge_pages[d], NHugePages(partial[d]));
        REQUIRE_EQ(s.full_huge_pages[d], NHugePages(full[d]));
      }
    }
    // Donated huge pages belong to the few density, so they appear in this total and not in the
    // next.
    REQUIRE_EQ(s.total_huge_pages[0], NHugePages(donated + regular[0] + released[0] + partial[0]));
    REQUIRE_EQ(s.total_huge_pages[1], NHugePages(regular[1] + released[1] + partial[1]));
  }

  FillerFixture f_;
  std::mt19937_64 rng_;
  std::map<PageTracker*, ModelHugePage> hps_;
  std::vector<Run> live_;
  // Pages credited by Put when it released an emptied huge page, held until the next Release.
  size_t unaccounted_ = 0;
  Coverage coverage_;
};

// The seed is fixed, so a failure comes back at the captured step.
TEST_CASE("Random filler operations agree with a per-page model for 100000 steps") {
  FillerModel model(20261215);
  for (int step = 0; step < 100000; ++step) {
    CAPTURE(step);
    model.Step();
  }
  const auto& c = model.coverage();
  // Agreement proves little if a path was never taken, so the run must have used all four groups
  // and, below, the contribute, release and skip paths.
  for (size_t g = 0; g < 4; ++g) {
    CAPTURE(g);
    EXPECT_GT(c.taken_from[g], 0u);
  }
  EXPECT_GT(c.contributed, 0u);
  EXPECT_GT(c.emptied_broken, 0u);
  EXPECT_GT(c.released_calls, 0u);
  EXPECT_GT(model.filler().stats_tracker().correctness().total_skipped().count, 0u);
  EXPECT_GT(model.filler().stats_tracker().correctness().correctly_skipped().count, 0u);
  MESSAGE("taken regular ", c.taken_from[0], " donated ", c.taken_from[1], " partial ",
          c.taken_from[2], " released ", c.taken_from[3], " contributed ", c.contributed,
          " emptied broken ", c.emptied_broken, " release calls ", c.released_calls,
          " skipped ", model.filler().stats_tracker().correctness().total_skipped().count);
  // Emptying the filler afterwards checks that every remaining free still agrees and that no huge
  // page is left behind.
  model.Drain();
}

}  // namespace
