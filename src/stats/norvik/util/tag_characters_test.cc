/*
 * Checks the legality tests and the repairs against simple models: a list of the legal key
 * characters, a byte loop for values, and repair results written by hand. The random values are
 * there for TagValueIsLegal, which reads eight bytes at a time and may finish with an overlapping
 * word, so both the length and the position of a bad byte matter. The engine's seed is fixed, so a
 * failure can be repeated.
 */
#include "stats/norvik/util/tag_characters.h"

#include <random>
#include <string>

#include "testing/test.h"

namespace {

using stats_norvik::util::MakeTagKeyLegal;
using stats_norvik::util::MakeTagValueLegal;
using stats_norvik::util::tag_key_is_legal_table;
using stats_norvik::util::TagKeyIsLegal;
using stats_norvik::util::TagValueIsLegal;

bool ValueIsLegalByteByByte(const std::string& value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

TEST_CASE("The key table admits letters, digits, '*', '+' and '_' only") {
  const std::string legal =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*+_";
  int admitted = 0;
  for (int c = 0; c < 256; ++c) {
    CAPTURE(c);
    const bool expected = c != 0 && legal.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(tag_key_is_legal_table[c] == 1, expected);
    EXPECT_EQ(TagKeyIsLegal(std::string(1, static_cast<char>(c))), expected);
    // Summing the entries also notices a value other than 0 or 1, which the comparison with 1
    // above would take for illegal.
    admitted += tag_key_is_legal_table[c];
  }
  EXPECT_EQ(admitted, 65);
}

// Values whose bytes are mostly legal, with a few bytes at or beyond the edges of the legal range
// placed anywhere, including the overlapping tail word.
std::string RandomTagValue(std::mt19937_64& rng, size_t length) {
  static constexpr unsigned char kEdgeBytes[] = {0x00, 0x09, 0x1F, 0x20, 0x7E, 0x7F,
                                                 0x80, 0x9F, 0xA0, 0xDF, 0xFE, 0xFF};
  std::string value(length, ' ');
  // 0x5F is 95, the number of legal values, so this yields 0x20 to 0x7E.
  for (char& c : value) c = static_cast<char>(0x20 + rng() % 0x5F);
  if (length > 0 && rng() % 2 == 0) {
    // One or two edits, which may hit the same byte or write the legal 0x20 or 0x7E; an edited
    // value is therefore not always illegal, and the caller asks the byte loop.
    const int edits = 1 + static_cast<int>(rng() % 2);
    for (int e = 0; e < edits; ++e) {
      value[rng() % length] = static_cast<char>(kEdgeBytes[rng() % std::size(kEdgeBytes)]);
    }
  }
  return value;
}

TEST_CASE("TagValueIsLegal equals a byte loop for random values of every length 0 to 64") {
  std::mt19937_64 rng(64);
  int legal = 0;
  int illegal = 0;
  for (size_t length = 0; length <= 64; ++length) {
    // 65 lengths of 400 rounds make 26000 values, about half of them edited, so both counts below
    // clear 5000 with room.
    for (int round = 0; round < 400; ++round) {
      const std::string value = RandomTagValue(rng, length);
      CAPTURE(length);
      CAPTURE(value);
      const bool expected = ValueIsLegalByteByByte(value);
      EXPECT_EQ(TagValueIsLegal(value), expected);
      (expected ? legal : illegal) += 1;
    }
  }
  // Both answers are exercised in quantity.
  EXPECT_GT(legal, 5000);
  EXPECT_GT(illegal, 5000);
}

TEST_CASE("Repair maps illegal bytes to '_' and keeps legal ones") {
  struct Case {
    std::string input;
    std::string key;
    std::string value;
  };
  // The last input needs its explicit length: built from the bare literal, it would end at the
  // leading NUL and be empty.
  const Case cases[] = {
      {"a.b", "a_b", "a.b"},
      {"tab\there", "tab_here", "tab_here"},
      {std::string("x\x80y\xff", 4), "x_y_", "x_y_"},
      {"sp ace~", "sp_ace_", "sp ace~"},
      {"ok_*+09", "ok_*+09", "ok_*+09"},
      {std::string("\0\x7f", 2), "__", "__"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.input);
    std::string key = c.input;
    MakeTagKeyLegal(key.data(), key.size());
    EXPECT_EQ(key, c.key);
    EXPECT(TagKeyIsLegal(key));
    // No expected value contains '?', so a byte left unwritten shows up in the comparison.
    std::string value(c.input.size(), '?');
    EXPECT(MakeTagValueLegal(c.input.data(), value.data(), c.input.size()) ==
           value.data() + value.size());
    EXPECT_EQ(value, c.value);
    std::string in_place = c.input;
    MakeTagValueLegal(in_place.data(), in_place.data(), in_place.size());
    EXPECT_EQ(in_place, c.value);
    EXPECT(TagValueIsLegal(in_place));
  }
}

}  // namespace
