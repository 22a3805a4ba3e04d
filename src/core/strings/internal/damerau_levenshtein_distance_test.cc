/*
 * Compares the capped banded distance with known answers and with a plain full-table version on
 * random texts. The reference has no cutoff, so the random test applies the cap to its result
 * before comparing. The fixed seed makes a run repeatable.
 */
#include "core/strings/internal/damerau_levenshtein_distance.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testing/test.h"

namespace core {
namespace strings_internal {
namespace {

// Full-table optimal-string-alignment distance, the reference for the banded version.
size_t ReferenceDistance(const std::string& a, const std::string& b) {
  // Entry d[i][j] is the distance between the first i characters of a and the first j of b.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of neighbours costs 1 on top of the entry two back on both sides: "ab" to "ba" is
      // d[0][0] + 1 = 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

TEST_CASE("CappedDamerauLevenshteinDistance: fixed cases") {
  struct Case {
    std::string a, b;
    uint8_t cutoff, distance;
  } cases[] = {
      {"abc", "acb", 5, 1},
      {"abc", "abc", 5, 0},
      {"abcd", "wxyz", 2, 3},
      {"a", std::string(101, 'a'), 100, 101},
      {std::string(101, 'a'), std::string(101, 'a'), 200, 101},  // over 100 characters: cap
      {"", "abc", 5, 3},
      {"abc", "", 2, 3},
      {"ca", "abc", 5, 3},  // no substring is edited twice
      {"kitten", "sitting", 255, 3},
      {"flag_name", "flagname", 0, 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.a);
    CAPTURE(c.b);
    // A distance above the cutoff shows as the cap: "abcd" to "wxyz" is 4, but a cutoff of 2 gives
    // 3.
    EXPECT_EQ(CappedDamerauLevenshteinDistance(c.a, c.b, c.cutoff), c.distance);
    // The order of the texts must not matter.
    EXPECT_EQ(CappedDamerauLevenshteinDistance(c.b, c.a, c.cutoff), c.distance);
  }
}

TEST_CASE("CappedDamerauLevenshteinDistance agrees with the full-table model") {
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 3000; ++iter) {
    auto random_text = [&](size_t max_len) {
      std::string s(rng() % (max_len + 1), 'a');
      // Three letters make matches and swaps frequent.
      for (char& c : s) c = static_cast<char>('a' + rng() % 3);
      return s;
    };
    // One round in ten goes up to 100, the longest length the function computes.
    const size_t max_len = iter % 10 == 0 ? 100 : 12;
    const std::string a = random_text(max_len);
    const std::string b = random_text(max_len);
    const auto cutoff = static_cast<uint8_t>(rng() % 12);
    const size_t cap = std::min<size_t>(cutoff, 100) + 1;
    // With cutoff 3, a distance of 7 is expected as 4.
    const size_t expect = std::min(ReferenceDistance(a, b), cap);
    CAPTURE(a);
    CAPTURE(b);
    CAPTURE(static_cast<int>(cutoff));
    REQUIRE_EQ(CappedDamerauLevenshteinDistance(a, b, cutoff), expect);
  }
}

}  // namespace
}  // namespace strings_internal
}  // namespace core
