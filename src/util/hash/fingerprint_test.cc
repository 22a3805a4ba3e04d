/*
 * Pins sequence fingerprints to fixed numbers and checks order, non-positive counts and zero bytes
 * inside strings.
 */
#include "util/hash/fingerprint.h"

#include <cstdint>
#include <string>
#include <vector>

#include "testing/test.h"

namespace {

TEST_CASE("OrderedFingerprint folds the values in order from the seed") {
  struct Case {
    std::vector<uint64_t> values;
    uint64_t expected;
  };
  // The seed rotated by one is 0x57325bbf446493ac, and adding 1 ends it in ad. Rotating that gives
  // 0xae64b77e88c9275a, and adding 2 ends it in 5c.
  const Case cases[] = {
      {{}, 0x2b992ddfa23249d6ULL},
      {{1}, 0x57325bbf446493adULL},
      {{1, 2}, 0xae64b77e88c9275cULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrderedFingerprint(c.values), c.expected);
    EXPECT_EQ(OrderedFingerprint(c.values.data(), static_cast<int>(c.values.size())), c.expected);
  }
}

TEST_CASE("OrderedFingerprint depends on the order and ignores a non-positive count") {
  const uint64_t ab[] = {7, 9};
  const uint64_t ba[] = {9, 7};
  EXPECT_NE(OrderedFingerprint(ab, 2), OrderedFingerprint(ba, 2));
  EXPECT_EQ(OrderedFingerprint(ab, -3), kFingerprintSeed);
  // The top bit wraps around into bit 0.
  const uint64_t top[] = {0x8000000000000000ULL, 0};
  // After the first value the accumulator is 0xd7325bbf446493ac, with its top bit set, so a plain
  // shift would lose the bit that the rotation keeps.
  EXPECT_EQ(OrderedFingerprint(top, 2), (OrderedFingerprint(top, 1) << 1 | 1));
}

TEST_CASE("FingerprintWord reads exactly the given bytes, zero bytes included") {
  // The explicit length keeps the bytes behind the zero; the literal alone would end at "ab".
  const std::string with_zero("ab\0cd", 5);
  EXPECT_EQ(FingerprintWord("abcdef", 3), FingerprintWord("abc", 3));
  EXPECT_NE(FingerprintWord("abcdef", 4), FingerprintWord("abc", 3));
  EXPECT_NE(FingerprintWord(with_zero.data(), 5), FingerprintWord(with_zero.data(), 2));
  EXPECT_NE(FingerprintWord("", 0), FingerprintWord("a", 1));
}

}  // namespace
