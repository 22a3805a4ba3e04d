// Simple case folding of runes, as orbits.
//
// Every rune with case equivalents maps to the next larger rune of its equivalence class and the
// largest back to the smallest, so following the map from any rune walks its whole class (its
// orbit) and returns. The table holds runs of runes that share one rule, sorted by lo and
// disjoint. A delta is an offset added to the rune, or one of the pairing markers below.
//
// The table is constant data; everything here is pure and thread-safe.
#ifndef REX_UNICODE_CASEFOLD_H_
#define REX_UNICODE_CASEFOLD_H_

#include <cstdint>

#include "util/utf8/rune.h"

namespace rex {

class CharClassBuilder;

enum {
  EvenOdd = 1,           // an even rune maps to the next, an odd one to the previous
  OddEven = -1,          // an odd rune maps to the next, an even one to the previous
  EvenOddSkip = 1 << 30,       // as EvenOdd for runes at an even distance from lo; others fixed
  OddEvenSkip = (1 << 30) + 1,  // as OddEven for runes at an even distance from lo; others fixed
};

struct CaseFold {
  Rune lo;
  Rune hi;
  int32_t delta;
};

// Generated from the Unicode 15.0 case-folding data (src/rex/gen/).
extern const CaseFold unicode_casefold[];
extern const int num_unicode_casefold;

// The record containing r or, when none does, the first record above r; null when there is none.
const CaseFold* LookupCaseFold(const CaseFold* f, int n, Rune r);

// The next rune of r's orbit; r itself when it has no case equivalent.
Rune CycleFoldRune(Rune r);

// Adds [lo, hi] and every rune case-equivalent to it. Stops early where a range is already
// present (so is everything equivalent to it); `depth` bounds the chain of folds followed.
void AddFoldedRange(CharClassBuilder* cc, Rune lo, Rune hi, int depth);

}  // namespace rex

#endif  // REX_UNICODE_CASEFOLD_H_
