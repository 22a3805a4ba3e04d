/*
 * Edits sets of rune ranges and freezes them into a compact sorted array. The builder keeps three
 * views of one class in step, the range set, the rune count and the two letter bitmaps, so every
 * edit has to update all of them. GetCharClass copies that state into a CharClass, which answers
 * membership by binary search and can produce its own complement.
 */
#include "rex/char_class.h"

#include <algorithm>
#include <new>
#include <vector>

namespace rex {

// ---------------------------------------------------------------------------------------------
// CharClass

CharClass* CharClass::New(int max_ranges) {
  // Header and ranges share one block, so ranges_ points into it and needs no separate release.
  // The block is allocated as bytes and must be freed as bytes, which Delete does.
  uint8_t* data = new uint8_t[sizeof(CharClass) + static_cast<size_t>(max_ranges) * sizeof(RuneRange)];
  CharClass* cc = new (data) CharClass;
  cc->ranges_ = reinterpret_cast<RuneRange*>(data + sizeof(CharClass));
  return cc;
}

void CharClass::Delete() {
  this->~CharClass();
  delete[] reinterpret_cast<uint8_t*>(this);
}

bool CharClass::Contains(Rune r) const {
  const RuneRange* rr = ranges_;
  int n = nranges_;
  // The candidates are the n ranges from rr on; this relies on the ranges being sorted and
  // disjoint.
  while (n > 0) {
    const int m = n / 2;
    if (rr[m].hi < r) {
      rr += m + 1;
      n -= m + 1;
    } else if (r < rr[m].lo) {
      n = m;
    } else {
      return true;
    }
  }
  return false;
}

CharClass* CharClass::Negate() {
  // n disjoint ranges leave at most n + 1 gaps: a-c alone gives 0 to '`' and 'd' to Runemax.
  CharClass* cc = New(nranges_ + 1);
  // Complementing flips both cases of a letter together, so folding is unchanged.
  cc->folds_ascii_ = folds_ascii_;
  cc->nrunes_ = Runemax + 1 - nrunes_;
  int n = 0;
  Rune next_lo = 0;
  for (const RuneRange& rr : *this) {
    if (rr.lo > next_lo) cc->ranges_[n++] = RuneRange(next_lo, rr.lo - 1);
    next_lo = rr.hi + 1;
  }
  if (next_lo <= Runemax) cc->ranges_[n++] = RuneRange(next_lo, Runemax);
  cc->nranges_ = n;
  return cc;
}

// ---------------------------------------------------------------------------------------------
// CharClassBuilder

CharClassBuilder::CharClassBuilder() : upper_(0), lower_(0), nrunes_(0) {}

bool CharClassBuilder::Contains(Rune r) const {
  return ranges_.find(RuneRange(r, r)) != ranges_.end();
}

bool CharClassBuilder::FoldsASCII() const { return ((upper_ ^ lower_) & kAlphaMask) == 0; }

namespace {

// The bits of [lo, hi] within the 26 letters that start at `first`.
uint32_t LetterBits(Rune lo, Rune hi, Rune first) {
  lo = std::max(lo, first);
  hi = std::min(hi, first + 25);
  if (lo > hi) return 0;
  // After clamping the width is 1 to 26. For b-d with first 'a' it is 3, and 0b111 shifted by 1
  // gives 0b1110.
  const uint32_t width = static_cast<uint32_t>(hi - lo + 1);
  return ((width >= 32 ? ~0u : (1u << width) - 1)) << (lo - first);
}

int RangeSize(const RuneRange& rr) { return rr.hi - rr.lo + 1; }

}  // namespace

bool CharClassBuilder::AddRange(Rune lo, Rune hi) {
  if (hi < lo) return false;

  // Setting the bits before the check for a held range does no harm, as a held range has its bits
  // set already.
  if (lo <= 'z' && hi >= 'A') {
    upper_ |= LetterBits(lo, hi, 'A');
    lower_ |= LetterBits(lo, hi, 'a');
  }

  {
    iterator it = ranges_.find(RuneRange(lo, lo));
    if (it != end() && it->lo <= lo && hi <= it->hi) return false;
  }

  // Merge with a range that ends just below lo or runs across it.
  if (lo > 0) {
    // Looking up lo - 1 finds a neighbour that merely touches as well as one that overlaps. With
    // a-c held, adding d-f finds a-c through 'c' and widens the new range to a-f.
    iterator it = ranges_.find(RuneRange(lo - 1, lo - 1));
    if (it != end()) {
      lo = it->lo;
      if (it->hi > hi) hi = it->hi;
      nrunes_ -= RangeSize(*it);
      ranges_.erase(it);
    }
  }
  // Merge with a range that starts just above hi or runs across it.
  if (hi < Runemax) {
    iterator it = ranges_.find(RuneRange(hi + 1, hi + 1));
    if (it != end()) {
      hi = it->hi;
      nrunes_ -= RangeSize(*it);
      ranges_.erase(it);
    }
  }
  // Whatever still overlaps lies inside [lo, hi].
  for (;;) {
    iterator it = ranges_.find(RuneRange(lo, hi));
    if (it == end()) break;
    nrunes_ -= RangeSize(*it);
    ranges_.erase(it);
  }

  nrunes_ += hi - lo + 1;
  ranges_.insert(RuneRange(lo, hi));
  return true;
}

void CharClassBuilder::AddCharClass(CharClassBuilder* cc) {
  for (const RuneRange& rr : *cc) AddRange(rr.lo, rr.hi);
}

void CharClassBuilder::Negate() {
  // The gaps are collected first because the loop is still reading the set they will replace.
  std::vector<RuneRange> complement;
  complement.reserve(ranges_.size() + 1);
  Rune next_lo = 0;
  for (const RuneRange& rr : ranges_) {
    if (rr.lo > next_lo) complement.push_back(RuneRange(next_lo, rr.lo - 1));
    next_lo = rr.hi + 1;
  }
  if (next_lo <= Runemax) complement.push_back(RuneRange(next_lo, Runemax));

  ranges_.clear();
  // The gaps come in ascending order, so the end is the right insertion hint for each.
  for (const RuneRange& rr : complement) ranges_.insert(ranges_.end(), rr);

  upper_ = kAlphaMask & ~upper_;
  lower_ = kAlphaMask & ~lower_;
  nrunes_ = Runemax + 1 - nrunes_;
}

void CharClassBuilder::RemoveAbove(Rune r) {
  if (r >= Runemax) return;

  // For r = 'c' the mask is shifted right by 23, leaving the three bits of a, b and c. The
  // separate case below 'a' keeps the shift from growing past the width of the word.
  if (r < 'z') lower_ &= r < 'a' ? 0 : kAlphaMask >> ('z' - r);
  if (r < 'Z') upper_ &= r < 'A' ? 0 : kAlphaMask >> ('Z' - r);

  for (;;) {
    iterator it = ranges_.find(RuneRange(r + 1, Runemax));
    if (it == end()) break;
    // The range is copied because erasing it invalidates the iterator. If it straddles r, the part
    // up to r goes back in; that part no longer overlaps the lookup range, so the loop ends.
    RuneRange rr = *it;
    ranges_.erase(it);
    nrunes_ -= RangeSize(rr);
    if (rr.lo <= r) {
      rr.hi = r;
      ranges_.insert(rr);
      nrunes_ += RangeSize(rr);
    }
  }
}

CharClass* CharClassBuilder::GetCharClass() {
  CharClass* cc = CharClass::New(static_cast<int>(ranges_.size()));
  int n = 0;
  for (const RuneRange& rr : ranges_) cc->ranges_[n++] = rr;
  cc->nranges_ = n;
  cc->nrunes_ = nrunes_;
  cc->folds_ascii_ = FoldsASCII();
  return cc;
}

}  // namespace rex
