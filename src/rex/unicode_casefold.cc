#include "rex/unicode_casefold.h"

#include <algorithm>

#include "core/log/log.h"
#include "rex/char_class.h"

namespace rex {

namespace {

// The longest chain of folds AddFoldedRange follows; orbits are far shorter.
constexpr int kMaxFoldDepth = 10;

Rune ApplyFold(const CaseFold* f, Rune r) {
  switch (f->delta) {
    default:
      return r + f->delta;
    case EvenOddSkip:
      if ((r - f->lo) % 2 != 0) return r;
      [[fallthrough]];
    case EvenOdd:
      return r % 2 == 0 ? r + 1 : r - 1;
    case OddEvenSkip:
      if ((r - f->lo) % 2 != 0) return r;
      [[fallthrough]];
    case OddEven:
      return r % 2 == 1 ? r + 1 : r - 1;
  }
}

}  // namespace

const CaseFold* LookupCaseFold(const CaseFold* f, int n, Rune r) {
  const CaseFold* end = f + n;
  while (n > 0) {
    const int m = n / 2;
    if (f[m].lo <= r && r <= f[m].hi) return &f[m];
    if (r < f[m].lo) {
      n = m;
    } else {
      f += m + 1;
      n -= m + 1;
    }
  }
  // f is where r's record would be: the first record above r, if any.
  return f < end ? f : nullptr;
}

Rune CycleFoldRune(Rune r) {
  const CaseFold* f = LookupCaseFold(unicode_casefold, num_unicode_casefold, r);
  if (f == nullptr || r < f->lo) return r;
  return ApplyFold(f, r);
}

void AddFoldedRange(CharClassBuilder* cc, Rune lo, Rune hi, int depth) {
  if (depth > kMaxFoldDepth) {
    LOG(ERROR) << "AddFoldedRange recurses too much.";
    return;
  }
  // Already present: so is everything case-equivalent to it.
  if (!cc->AddRange(lo, hi)) return;

  while (lo <= hi) {
    const CaseFold* f = LookupCaseFold(unicode_casefold, num_unicode_casefold, lo);
    if (f == nullptr) break;  // nothing at or above lo folds
    if (lo < f->lo) {
      lo = f->lo;
      continue;
    }
    // The image of lo..min(hi, f->hi) under the record's rule, and that image's own orbit.
    Rune lo1 = lo;
    Rune hi1 = std::min(hi, f->hi);
    switch (f->delta) {
      default:
        lo1 += f->delta;
        hi1 += f->delta;
        break;
      case EvenOdd:
        if (lo1 % 2 == 1) lo1--;
        if (hi1 % 2 == 0) hi1++;
        break;
      case OddEven:
        if (lo1 % 2 == 0) lo1--;
        if (hi1 % 2 == 1) hi1++;
        break;
    }
    AddFoldedRange(cc, lo1, hi1, depth + 1);
    lo = f->hi + 1;
  }
}

}  // namespace rex
