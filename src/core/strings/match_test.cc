/*
 * Tests the matching helpers, the byte comparison beneath them, and the functions that strip a
 * prefix or suffix. Most cases are fixed examples at the edges: empty texts, unequal lengths,
 * bytes outside ASCII. The common prefix and suffix searches are instead swept over many length
 * and mismatch positions and compared with a plain loop.
 */
#include "core/strings/match.h"

#include <string>

#include "core/strings/internal/memutil.h"
#include "core/strings/strip.h"
#include "testing/test.h"

namespace core {
namespace {

TEST_CASE("EqualsIgnoreCase folds ASCII letters only and requires equal lengths") {
  EXPECT(EqualsIgnoreCase("ABC", "abc"));
  EXPECT(EqualsIgnoreCase("", ""));
  EXPECT_FALSE(EqualsIgnoreCase("abc", "abcd"));
  EXPECT_FALSE(EqualsIgnoreCase("abc", "ab"));
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));  // 0x5B and 0x7B differ by 0x20 but are not letters
  // These bytes also differ by 0x20, but lie outside ASCII and so must not fold.
  EXPECT_FALSE(EqualsIgnoreCase("\xC9", "\xE9"));
  // The explicit length keeps the bytes after the embedded NUL in the comparison.
  EXPECT(EqualsIgnoreCase(string_view("a\0B", 3), string_view("A\0b", 3)));
}

TEST_CASE("memcasecmp returns the difference of the first unequal lowercased bytes") {
  EXPECT_EQ(strings_internal::memcasecmp("abC", "ABc", 3), 0);
  EXPECT_EQ(strings_internal::memcasecmp("abD", "ABc", 3), 1);
  // Both sides are lowercased before subtracting, so the result is 97 - 122 = -25, not 65 - 122.
  EXPECT_EQ(strings_internal::memcasecmp("A", "z", 1), 'a' - 'z');
  EXPECT_GT(strings_internal::memcasecmp("\xFF", "a", 1), 0);  // bytes compare unsigned
  EXPECT_EQ(strings_internal::memcasecmp("x", "y", 0), 0);
}

TEST_CASE("Prefix, suffix and containment tests") {
  EXPECT(StartsWith("abc", "ab"));
  EXPECT(StartsWith("abc", ""));
  EXPECT_FALSE(StartsWith("ab", "abc"));
  EXPECT(EndsWith("abc", "bc"));
  EXPECT_FALSE(EndsWith("bc", "abc"));
  EXPECT(StartsWithIgnoreCase("HeLLo", "hEl"));
  EXPECT_FALSE(StartsWithIgnoreCase("he", "hel"));
  EXPECT(EndsWithIgnoreCase("HeLLo", "LO"));
  EXPECT_FALSE(EndsWithIgnoreCase("lo", "llo"));
  EXPECT(StrContains("abcd", "cd"));
  EXPECT(StrContains("abcd", 'b'));
  EXPECT_FALSE(StrContains("abcd", "db"));
}

TEST_CASE("Consume and Strip remove only a present prefix or suffix") {
  string_view s = "--name=v";
  // Each call removes one dash; the third finds none and must leave the view unchanged.
  EXPECT(ConsumePrefix(&s, "-"));
  EXPECT(ConsumePrefix(&s, "-"));
  EXPECT_FALSE(ConsumePrefix(&s, "-"));
  EXPECT_EQ(s, "name=v");
  EXPECT(ConsumeSuffix(&s, "=v"));
  EXPECT_EQ(s, "name");
  EXPECT_FALSE(ConsumeSuffix(&s, "x"));
  EXPECT_EQ(StripPrefix("foobar", "foo"), "bar");
  EXPECT_EQ(StripPrefix("foobar", "bar"), "foobar");
  EXPECT_EQ(StripSuffix("foobar", "bar"), "foo");
}

// Checked against a byte-at-a-time model over lengths around the 2- and 8-byte strides.
TEST_CASE("FindLongestCommonPrefix and Suffix agree with a simple model") {
  // The characters are all distinct and none is '#', so a planted '#' is a sure mismatch.
  const std::string base = "abcdefghijklmnopqrstuvwxyz0123";
  for (size_t len_a = 0; len_a <= base.size(); ++len_a) {
    for (size_t len_b = 0; len_b <= base.size(); len_b += 3) {
      // The last round, diff == len_b, plants nothing, so one text is then a prefix of the other.
      for (size_t diff = 0; diff <= len_b; ++diff) {
        std::string a = base.substr(0, len_a);
        std::string b = base.substr(0, len_b);
        if (diff < len_b) b[diff] = '#';
        size_t expect = 0;
        while (expect < a.size() && expect < b.size() && a[expect] == b[expect]) ++expect;
        CAPTURE(a);
        CAPTURE(b);
        const string_view p = FindLongestCommonPrefix(a, b);
        // Checking the address as well as the size proves that the result is a view into a, even
        // when it is empty.
        EXPECT_EQ(p.data(), a.data());
        EXPECT_EQ(p.size(), expect);

        // Reversing both texts turns their common prefix into a common suffix of the same length,
        // so expect serves both searches.
        std::string ra(a.rbegin(), a.rend());
        std::string rb(b.rbegin(), b.rend());
        const string_view s = FindLongestCommonSuffix(ra, rb);
        EXPECT_EQ(s.data(), ra.data() + ra.size() - expect);
        EXPECT_EQ(s.size(), expect);
      }
    }
  }
  // Eight characters take the word-sized path, and the first difference is at index 5, 'a' against
  // 'o'.
  EXPECT_EQ(strings::FindLongestCommonPrefix("flagname", "flagnome"), "flagn");
}

}  // namespace
}  // namespace core
