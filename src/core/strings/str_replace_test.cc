/*
 * Runs StrReplaceAll on a table of texts and pairs, comparing both the rewritten text and the
 * count, and then on a braced list and a map.
 */
#include "core/strings/str_replace.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/test.h"

namespace core {
namespace {

TEST_CASE("StrReplaceAll replaces simultaneously and counts replacements") {
  struct Case {
    std::string target;
    std::vector<std::pair<string_view, string_view>> pairs;
    std::string result;
    int count;
  } cases[] = {
      {"abc", {{"a", "x"}, {"ab", "y"}}, "yc", 1},  // longer match at the same offset wins
      {"ab", {{"a", "b"}, {"b", "a"}}, "ba", 2},    // replacements are not rescanned
      {"abc", {{"", "x"}}, "abc", 0},               // empty old text is ignored
      {"abc", {{"z", "x"}}, "abc", 0},
      {"aaaa", {{"aa", "b"}}, "bb", 2},
      {"aaa", {{"aa", "b"}}, "ba", 1},
      {"abcabc", {{"bc", ""}, {"ca", "X"}}, "aa", 2},  // overlapping later match skipped
      {"x-y-z", {{"-", "--"}, {"y", "$y"}}, "x--$y--z", 3},
      {"", {{"a", "b"}}, "", 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.target);
    // The target is rewritten in place, so each case works on a copy.
    std::string s = c.target;
    // In abcabc, removing bc at 1 moves pos to 3, so ca at 2 is passed over; the second bc at 4
    // goes too, which leaves aa and a count of 2.
    EXPECT_EQ(StrReplaceAll(c.pairs, &s), c.count);
    EXPECT_EQ(s, c.result);
  }
}

TEST_CASE("StrReplaceAll takes an initializer list or a map of strings") {
  std::string s = "the cat sat";
  EXPECT_EQ(StrReplaceAll({{"cat", "dog"}, {"sat", "ran"}}, &s), 2);
  EXPECT_EQ(s, "the dog ran");

  const std::map<std::string, std::string> m = {{"dog", "cat"}, {"the", "a"}};
  EXPECT_EQ(StrReplaceAll(m, &s), 2);
  EXPECT_EQ(s, "a cat ran");
}

}  // namespace
}  // namespace core
