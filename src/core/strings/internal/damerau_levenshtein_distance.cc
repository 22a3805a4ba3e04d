#include "core/strings/internal/damerau_levenshtein_distance.h"

#include <algorithm>
#include <cstddef>

#include "core/strings/match.h"

namespace core {
namespace strings_internal {

namespace {
// Longest text the distance is computed for; the table has one more row and column for the
// empty prefix and one for the band's right border.
constexpr size_t kMaxLength = 100;
constexpr size_t kTableSize = kMaxLength + 2;
}  // namespace

uint8_t CappedDamerauLevenshteinDistance(string_view s1, string_view s2, uint8_t cutoff) {
  const size_t c = std::min<size_t>(cutoff, kMaxLength);
  const auto cap = static_cast<uint8_t>(c + 1);
  if (s1.size() > s2.size()) std::swap(s1, s2);
  if (s2.size() > kMaxLength || s2.size() - s1.size() > c) return cap;

  const size_t prefix = FindLongestCommonPrefix(s1, s2).size();
  s1.remove_prefix(prefix);
  s2.remove_prefix(prefix);
  if (s1.empty()) return static_cast<uint8_t>(s2.size());
  const size_t suffix = FindLongestCommonSuffix(s1, s2).size();
  s1.remove_suffix(suffix);
  s2.remove_suffix(suffix);

  const size_t la = s1.size();
  const size_t lb = s2.size();
  // Only cells within c of the diagonal band can stay below the cap; the cells just outside
  // the band hold the cap so that the recurrence never reads an unset cell.
  const size_t lower = c - (lb - la);
  uint8_t d[kTableSize][kTableSize];
  for (size_t j = 0; j <= c; ++j) d[0][j] = static_cast<uint8_t>(j);
  d[0][cap] = cap;

  for (size_t i = 1; i <= la; ++i) {
    size_t start = 1;
    if (i > lower) {
      start = i - lower;
      d[i][start - 1] = cap;
    } else {
      d[i][0] = static_cast<uint8_t>(i);
    }
    const size_t stop = std::min(i + c, lb);
    if (i + c < lb) d[i][stop + 1] = cap;
    for (size_t j = start; j <= stop; ++j) {
      const uint8_t substitution = s1[i - 1] == s2[j - 1] ? 0 : 1;
      uint8_t best = cap;
      best = std::min<uint8_t>(best, static_cast<uint8_t>(d[i - 1][j] + 1));
      best = std::min<uint8_t>(best, static_cast<uint8_t>(d[i][j - 1] + 1));
      best = std::min<uint8_t>(best, static_cast<uint8_t>(d[i - 1][j - 1] + substitution));
      if (i > 1 && j > 1 && s1[i - 1] == s2[j - 2] && s1[i - 2] == s2[j - 1]) {
        best = std::min<uint8_t>(best, static_cast<uint8_t>(d[i - 2][j - 2] + 1));
      }
      d[i][j] = best;
    }
  }
  return d[la][lb];
}

}  // namespace strings_internal
}  // namespace core
