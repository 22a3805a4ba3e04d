/*
 * Checks the character class types first on hand-picked ranges and then against a bitmap with one
 * bit per rune. The random test applies the same edit to a builder and to the bitmap model. After
 * each step it compares ranges, counts, letter folding and membership, for the builder, the
 * finished class and its complement. Finished classes are freed by hand with Delete.
 */
#include "rex/char_class.h"

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "testing/test.h"

namespace rex {
namespace {

// Flattens the ranges into pairs, which compare with == as RuneRange does not.
std::vector<std::pair<Rune, Rune>> Ranges(CharClassBuilder& b) {
  std::vector<std::pair<Rune, Rune>> v;
  for (const RuneRange& rr : b) v.emplace_back(rr.lo, rr.hi);
  return v;
}

std::vector<std::pair<Rune, Rune>> Ranges(CharClass* cc) {
  std::vector<std::pair<Rune, Rune>> v;
  for (const RuneRange& rr : *cc) v.emplace_back(rr.lo, rr.hi);
  return v;
}

using RangeList = std::vector<std::pair<Rune, Rune>>;

TEST_CASE("CharClassBuilder merges adjacent ranges and refuses what it already holds") {
  CharClassBuilder b;
  EXPECT(b.AddRange('a', 'c'));
  EXPECT(b.AddRange('d', 'f'));
  EXPECT(Ranges(b) == (RangeList{{'a', 'f'}}));
  EXPECT_EQ(b.size(), 6);
  EXPECT_FALSE(b.AddRange('b', 'c'));
  EXPECT_FALSE(b.AddRange('f', 'a'));  // empty
  EXPECT_EQ(b.size(), 6);

  // Bridging two ranges and swallowing those inside.
  EXPECT(b.AddRange('x', 'z'));
  EXPECT(b.AddRange('m', 'm'));
  EXPECT(b.AddRange('p', 'q'));
  EXPECT(Ranges(b) == (RangeList{{'a', 'f'}, {'m', 'm'}, {'p', 'q'}, {'x', 'z'}}));
  // 'e' lies inside a-f and 'w' touches x-z, so both ends merge, while m and p-q lie inside and
  // are dropped.
  EXPECT(b.AddRange('e', 'w'));
  EXPECT(Ranges(b) == (RangeList{{'a', 'z'}}));
  EXPECT_EQ(b.size(), 26);

  // The ends of the rune space.
  EXPECT(b.AddRange(0, 0));
  EXPECT(b.AddRange(Runemax, Runemax));
  // 1-5 touches the single rune 0 and joins it, which accounts for the 6 in the size below.
  EXPECT(b.AddRange(1, 5));
  EXPECT(Ranges(b) == (RangeList{{0, 5}, {'a', 'z'}, {Runemax, Runemax}}));
  EXPECT_EQ(b.size(), 6 + 26 + 1);
}

TEST_CASE("Negating an empty class gives every rune, and back") {
  CharClassBuilder b;
  b.Negate();
  EXPECT(Ranges(b) == (RangeList{{0, Runemax}}));
  // Runemax is 0x10FFFF, and rune 0 counts too.
  EXPECT_EQ(b.size(), 0x110000);
  EXPECT(b.full());
  b.Negate();
  EXPECT(b.empty());
  EXPECT(Ranges(b).empty());

  // A class without ranges can still be finished and negated; its complement is the one range from
  // 0 to Runemax.
  CharClass* cc = b.GetCharClass();
  CharClass* all = cc->Negate();
  EXPECT(Ranges(all) == (RangeList{{0, Runemax}}));
  EXPECT_EQ(all->size(), 0x110000);
  EXPECT(all->full());
  CharClass* none = all->Negate();
  EXPECT(none->empty());
  EXPECT(Ranges(none).empty());
  cc->Delete();
  all->Delete();
  none->Delete();
}

TEST_CASE("RemoveAbove cuts ranges and letters above the rune") {
  struct Case {
    Rune r;
    RangeList ranges;
    bool folds_ascii;
  };
  // The class: A-Z, a-c, x, 0x100-0x200 and 0x10FFFF.
  const Case cases[] = {
      {Runemax, {{'A', 'Z'}, {'a', 'c'}, {'x', 'x'}, {0x100, 0x200}, {Runemax, Runemax}}, false},
      {0x150, {{'A', 'Z'}, {'a', 'c'}, {'x', 'x'}, {0x100, 0x150}}, false},
      {0xFF, {{'A', 'Z'}, {'a', 'c'}, {'x', 'x'}}, false},
      {'b', {{'A', 'Z'}, {'a', 'b'}}, false},
      {'`', {{'A', 'Z'}}, false},
      {'C', {{'A', 'C'}}, false},
      {'@', {}, true},
      {0, {}, true},
  };
  // '`' and '@' are the runes just before 'a' and 'A', so they remove a whole alphabet at its
  // edge. With no letters left, the two bitmaps are equal and the class folds.
  for (const Case& c : cases) {
    CAPTURE(c.r);
    CharClassBuilder b;
    b.AddRange('A', 'Z');
    b.AddRange('a', 'c');
    b.AddRange('x', 'x');
    b.AddRange(0x100, 0x200);
    b.AddRange(Runemax, Runemax);
    b.RemoveAbove(c.r);
    EXPECT(Ranges(b) == c.ranges);
    int count = 0;
    for (const auto& [lo, hi] : c.ranges) count += hi - lo + 1;
    EXPECT_EQ(b.size(), count);
    EXPECT_EQ(b.FoldsASCII(), c.folds_ascii);
  }
  // Cutting the upper case to A-C and the lower case to a-c folds again.
  CharClassBuilder b;
  b.AddRange('A', 'Z');
  b.AddRange('a', 'c');
  // This fills the gap between the two alphabets, so the builder holds the single range from 'A'
  // to 'c' and the cut at 'c' removes nothing.
  b.AddRange('Z' + 1, 'a' - 1);
  EXPECT_FALSE(b.FoldsASCII());
  b.RemoveAbove('c');
  EXPECT_FALSE(b.FoldsASCII());  // A-Z are still all there
}

// A plain model: one bit per rune.
class RuneSet {
 public:
  // 0x110000 / 64 is exactly 17408, so no word has spare bits above Runemax. Negate and Count can
  // therefore work on whole words without masking the last one.
  static constexpr int kWords = (Runemax + 1) / 64;

  RuneSet() : bits_(kWords, 0) {}
  void Add(Rune lo, Rune hi) {
    for (Rune r = lo; r <= hi; r++) {
      if (r % 64 == 0 && r + 63 <= hi) {
        bits_[r / 64] = ~uint64_t{0};
        // Together with the loop's own increment this moves to the start of the next word.
        r += 63;
      } else {
        bits_[r / 64] |= uint64_t{1} << (r % 64);
      }
    }
  }
  // Whether every rune of [lo, hi] is present; whole words at a time where they can be.
  bool ContainsRange(Rune lo, Rune hi) const {
    for (Rune r = lo; r <= hi; r++) {
      if (r % 64 == 0 && r + 63 <= hi) {
        if (bits_[r / 64] != ~uint64_t{0}) return false;
        r += 63;
      } else if (!Contains(r)) {
        return false;
      }
    }
    return true;
  }
  void AddAll(const RuneSet& o) {
    for (size_t i = 0; i < bits_.size(); i++) bits_[i] |= o.bits_[i];
  }
  void Negate() {
    for (uint64_t& w : bits_) w = ~w;
  }
  void RemoveAbove(Rune r) {
    for (Rune x = r + 1; x <= Runemax; x++) {
      // From the first word boundary above r onwards every rune goes, so whole words can be
      // cleared; the runes before that boundary are cleared bit by bit.
      if (x % 64 == 0) {
        bits_[x / 64] = 0;
        x += 63;
      } else {
        bits_[x / 64] &= ~(uint64_t{1} << (x % 64));
      }
    }
  }
  bool Contains(Rune r) const { return (bits_[r / 64] >> (r % 64)) & 1; }
  int Count() const {
    int n = 0;
    for (uint64_t w : bits_) n += std::popcount(w);
    return n;
  }
  bool FoldsASCII() const {
    for (Rune r = 'A'; r <= 'Z'; r++) {
      if (Contains(r) != Contains(r + 'a' - 'A')) return false;
    }
    return true;
  }
  // The maximal runs of present runes, in order: sorted, disjoint and never adjacent. Reads
  // whole words where they are all present or all absent.
  std::vector<std::pair<Rune, Rune>> Runs() const {
    std::vector<std::pair<Rune, Rune>> runs;
    // -1 means that no run is open.
    Rune start = -1;
    for (Rune w = 0; w < kWords; w++) {
      const uint64_t word = bits_[w];
      // Such a word cannot open or close a run: it is all absent outside a run or all present
      // inside one.
      if ((word == 0 && start < 0) || (word == ~uint64_t{0} && start >= 0)) continue;
      for (Rune r = w * 64; r < w * 64 + 64; r++) {
        const bool in = (word >> (r % 64)) & 1;
        if (in && start < 0) start = r;
        if (!in && start >= 0) {
          runs.emplace_back(start, r - 1);
          start = -1;
        }
      }
    }
    // No absent rune follows Runemax to close a run that reaches it.
    if (start >= 0) runs.emplace_back(start, Runemax);
    return runs;
  }

 private:
  std::vector<uint64_t> bits_;
};

// The runs absent from sorted, disjoint, non-adjacent runs.
std::vector<std::pair<Rune, Rune>> Gaps(const std::vector<std::pair<Rune, Rune>>& runs) {
  std::vector<std::pair<Rune, Rune>> gaps;
  // The first rune not yet accounted for; a gap exists wherever the next run starts above it.
  Rune next = 0;
  for (const auto& [lo, hi] : runs) {
    if (lo > next) gaps.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= Runemax) gaps.emplace_back(next, Runemax);
  return gaps;
}

TEST_CASE("CharClassBuilder agrees with a plain rune set over random edits") {
  // A fixed seed repeats the same edits on every run, so a failure can be reproduced.
  std::mt19937 rng(20261214);
  // Mostly small ranges near ASCII letters, some anywhere, a few very wide.
  auto random_rune = [&rng]() -> Rune {
    switch (rng() % 4) {
      case 0:
        // Runs from '>' to '}', which takes in both alphabets and a few runes around them.
        return 'A' - 3 + static_cast<Rune>(rng() % 64);
      case 1:
        return static_cast<Rune>(rng() % 0x300);
      case 2:
        return Runemax - static_cast<Rune>(rng() % 8);
      default:
        return static_cast<Rune>(rng() % (Runemax + 1));
    }
  };
  auto random_range = [&]() {
    Rune lo = random_rune();
    // Usually hi lies between lo - 3 and lo + 36, so some ranges come out empty and exercise the
    // refusal. One time in eight the two ends are drawn independently, which can give very wide
    // ranges.
    Rune hi = rng() % 8 == 0 ? random_rune() : lo + static_cast<Rune>(rng() % 40) - 3;
    if (hi > Runemax) hi = Runemax;
    return std::make_pair(lo, hi);
  };

  for (int round = 0; round < 20; round++) {
    CharClassBuilder b;
    RuneSet model;
    for (int step = 0; step < 60; step++) {
      // Of 20 outcomes 13 add a range, 2 negate, 3 cut at a rune and 2 add another class.
      const unsigned what = rng() % 20;
      if (what < 13) {
        const auto [lo, hi] = random_range();
        // Asked before the model changes, because AddRange must report whether the range was new
        // at the time of the call.
        const bool held = lo <= hi && model.ContainsRange(lo, hi);
        EXPECT_EQ(b.AddRange(lo, hi), lo <= hi && !held);
        if (lo <= hi) model.Add(lo, hi);
      } else if (what < 15) {
        b.Negate();
        model.Negate();
      } else if (what < 18) {
        const Rune r = random_rune();
        b.RemoveAbove(r);
        if (r < Runemax) model.RemoveAbove(r);
      } else {
        // The second class gets its own model, so that AddCharClass is compared with a plain union
        // of bits.
        CharClassBuilder other;
        RuneSet other_model;
        for (int i = 0; i < 4; i++) {
          const auto [lo, hi] = random_range();
          other.AddRange(lo, hi);
          if (lo <= hi) other_model.Add(lo, hi);
        }
        b.AddCharClass(&other);
        model.AddAll(other_model);
      }

      // Equal to the model's maximal runs: the same runes, sorted, disjoint and not adjacent.
      const RangeList runs = model.Runs();
      REQUIRE(Ranges(b) == runs);
      const int count = model.Count();
      REQUIRE_EQ(b.size(), count);
      REQUIRE_EQ(b.FoldsASCII(), model.FoldsASCII());

      CharClass* cc = b.GetCharClass();
      REQUIRE(Ranges(cc) == Ranges(b));
      REQUIRE_EQ(cc->size(), count);
      REQUIRE_EQ(cc->FoldsASCII(), model.FoldsASCII());
      // Contains at every range edge and its neighbours, and at random runes.
      std::vector<Rune> probes = {0, Runemax};
      for (const RuneRange& rr : *cc) {
        for (Rune r : {rr.lo - 1, rr.lo, rr.hi, rr.hi + 1}) {
          // The neighbours of a range at either end of the rune space fall outside it, and the
          // model would index beyond its words for them.
          if (r >= 0 && r <= Runemax) probes.push_back(r);
        }
      }
      for (int i = 0; i < 50; i++) probes.push_back(random_rune());
      for (Rune r : probes) {
        if (cc->Contains(r) != model.Contains(r) || b.Contains(r) != model.Contains(r)) {
          FAIL_TEST("Contains(" << r << ") disagrees with the model");
        }
      }
      CharClass* neg = cc->Negate();
      // The expected complement is derived from the model's runs and not from the class under
      // test.
      REQUIRE(Ranges(neg) == Gaps(runs));
      REQUIRE_EQ(neg->size(), 0x110000 - count);
      // The model is not negated here: a complement folds exactly when the class itself does.
      REQUIRE_EQ(neg->FoldsASCII(), model.FoldsASCII());
      neg->Delete();
      cc->Delete();
    }
  }
}

}  // namespace
}  // namespace rex
