// The Unicode data behind the parser, checked against ICU over every rune: the case-folding
// orbits, the capture-name class and the property groups.

#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "rex/char_class.h"
#include "rex/internal/parse_state.h"
#include "rex/internal/test_util.h"
#include "rex/regexp.h"
#include "rex/unicode_casefold.h"
#include "testing/test.h"

namespace rex {
namespace {

using testing_util::kPerl;

// LookupCaseFold does a binary search, which gives right answers only on a sorted table without
// overlaps.
TEST_CASE("The fold table is sorted, disjoint and of the expected size") {
  // Pins the generated table's length; regenerating it from other data may change this number.
  EXPECT_EQ(num_unicode_casefold, 367);
  for (int i = 0; i < num_unicode_casefold; i++) {
    CAPTURE(i);
    EXPECT_LE(unicode_casefold[i].lo, unicode_casefold[i].hi);
    // Strict, because hi is inclusive: equal bounds would put one rune in two records.
    if (i > 0) EXPECT_LT(unicode_casefold[i - 1].hi, unicode_casefold[i].lo);
  }
}

// For each rune, the set reached by repeated folding must equal the set of runes ICU folds to the
// same value. 'K' goes to 'k', then U+212A, then back to 'K', and those three share one group.
TEST_CASE("CycleFoldRune walks exactly the runes that fold to the same value (against ICU)") {
  // Runes grouped by their simple case folding.
  std::map<UChar32, std::vector<Rune>> by_fold;
  for (Rune r = 0; r <= Runemax; r++) {
    by_fold[u_foldCase(r, U_FOLD_CASE_DEFAULT)].push_back(r);
  }
  int mismatches = 0;
  for (Rune r = 0; r <= Runemax; r++) {
    std::set<Rune> orbit;
    Rune next = r;
    // Ends on returning to r, or once nine distinct runes are collected, which then counts as a
    // mismatch. A rune without case equivalents maps to itself and gives an orbit of one.
    do {
      orbit.insert(next);
      next = CycleFoldRune(next);
    } while (next != r && orbit.size() <= 8);
    const std::vector<Rune>& expected = by_fold[u_foldCase(r, U_FOLD_CASE_DEFAULT)];
    if (next != r || std::set<Rune>(expected.begin(), expected.end()) != orbit) {
      // Only the first ten mismatches are reported singly, to keep a bad table from flooding the
      // output; the count goes on for the final check.
      if (++mismatches <= 10) {
        CAPTURE(r);
        FAIL_TEST("orbit differs from ICU's folding");
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The reference answer for the test below, taken from ICU's own category of the rune.
bool InCaptureNameCategory(UChar32 r) {
  switch (u_charType(r)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_LETTER_NUMBER:
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Compares the parser's answer with ICU's in both directions, so a rune wrongly accepted fails
// just as one wrongly refused.
TEST_CASE("The capture-name class holds exactly ten general categories (against ICU)") {
  int mismatches = 0;
  char buf[UTFmax];
  for (Rune r = 0; r <= Runemax; r++) {
    // Each rune is tried as a complete name, so a lone digit or combining mark must be accepted as
    // well.
    const int n = runetochar(buf, &r);
    if (parse_internal::IsValidCaptureName(std::string_view(buf, n)) != InCaptureNameCategory(r)) {
      if (++mismatches <= 10) {
        CAPTURE(r);
        FAIL_TEST("capture-name class differs from ICU's categories");
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The loop covers names of one rune; these cover the empty name, a mixed one, and a bad
  // character between good ones.
  EXPECT_FALSE(parse_internal::IsValidCaptureName(""));
  EXPECT(parse_internal::IsValidCaptureName("\xE5\x90\x8D_1"));  // a Han letter, _ and a digit
  EXPECT_FALSE(parse_internal::IsValidCaptureName("a-b"));
  EXPECT_FALSE(parse_internal::IsValidCaptureName("a b"));
}

// The class of a pattern that parses to one class node.
CharClass* ParseClass(const std::string& pattern, Regexp** owner) {
  RegexpStatus status;
  *owner = Regexp::Parse(pattern, kPerl, &status);
  CAPTURE(pattern);
  CAPTURE(status.Text());
  // REQUIRE rather than EXPECT, since the next lines dereference the tree.
  REQUIRE(*owner != nullptr);
  REQUIRE_EQ(static_cast<int>((*owner)->op()), kRegexpCharClass);
  // The class is part of the tree, so callers must finish with it before they call Decref on the
  // owner.
  return (*owner)->cc();
}

TEST_CASE("Property groups hold what ICU's categories say, for every rune") {
  const struct {
    const char* pattern;
    // A plain function pointer is enough because the lambdas capture nothing.
    bool (*member)(UChar32);
  } cases[] = {
      {"\\p{Lu}", [](UChar32 r) { return u_charType(r) == U_UPPERCASE_LETTER; }},
      {"\\pL",
       [](UChar32 r) {
         const int t = u_charType(r);
         // The one-letter category L is the union of these five.
         return t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
                t == U_MODIFIER_LETTER || t == U_OTHER_LETTER;
       }},
      {"\\P{Nd}", [](UChar32 r) { return u_charType(r) != U_DECIMAL_DIGIT_NUMBER; }},
  };
  for (const auto& c : cases) {
    Regexp* re;
    CharClass* cc = ParseClass(c.pattern, &re);
    int mismatches = 0;
    // Each disagreement adds one, whichever side holds the rune.
    for (Rune r = 0; r <= Runemax; r++) mismatches += cc->Contains(r) != c.member(r);
    CAPTURE(c.pattern);
    EXPECT_EQ(mismatches, 0);
    re->Decref();
  }
}

TEST_CASE("Property group names, signs and their members") {
  // Each pattern comes with one rune its class must hold and one it must not. U+2167 is inside
  // \p{N} but outside \p{Nd}, which separates the broad category from the narrow one. With (?i),
  // \p{Lu} takes in 'a' through 'A', and \P{Lu} must then leave 'a' out.
  const struct {
    const char* pattern;
    Rune in;
    Rune out;
  } cases[] = {
      {"\\p{L}", 0x5D0, '1'},         {"\\p{Lu}", 'A', 'a'},
      {"\\p{Greek}", 0x3B1, 'a'},     {"\\p{^Greek}", 'a', 0x3B1},
      {"\\P{Greek}", 'a', 0x3B1},     {"\\p{N}", 0x2167, 'x'},  // ROMAN NUMERAL EIGHT
      {"\\p{Nd}", 0x660, 0x2167},     {"\\p{Han}", 0x4E00, 0x3042},
      {"[\\p{Greek}\\d]", '7', 'a'},  {"[^\\p{Han}]", 'a', 0x4E00},
      {"(?i)\\p{Lu}", 'a', '1'},      {"(?i)\\P{Lu}", '1', 'a'},
  };
  for (const auto& c : cases) {
    CAPTURE(c.pattern);
    Regexp* re;
    CharClass* cc = ParseClass(c.pattern, &re);
    EXPECT(cc->Contains(c.in));
    EXPECT_FALSE(cc->Contains(c.out));
    re->Decref();
  }
}

// Covers the short and braced forms, a double negation, and negation written inside the braces, by
// the capital P or by the bracket.
TEST_CASE("Spellings of one property group give equal trees") {
  const char* const groups[][3] = {
      {"\\pL", "\\p{L}", "\\P{^L}"},
      {"\\p{^Greek}", "\\P{Greek}", "[^\\p{Greek}]"},
      {"\\pN", "\\p{N}", "[\\p{N}]"},
  };
  for (const auto& group : groups) {
    Regexp* first = Regexp::Parse(group[0], kPerl, nullptr);
    REQUIRE(first != nullptr);
    // The first spelling is the reference for the other two, so it is released only after the
    // loop.
    for (int i = 1; i < 3; i++) {
      CAPTURE(group[i]);
      Regexp* other = Regexp::Parse(group[i], kPerl, nullptr);
      REQUIRE(other != nullptr);
      EXPECT(Regexp::Equal(first, other));
      other->Decref();
    }
    first->Decref();
  }
}

TEST_CASE("AddFoldedRange adds whole orbits and a case-folded complement stays closed") {
  CharClassBuilder ccb;
  AddFoldedRange(&ccb, 'k', 'k', 0);
  // From 'k' the folds lead to U+212A, then 'K', then back to 'k', which is already present and
  // ends the recursion: three runes.
  EXPECT_EQ(ccb.size(), 3);
  EXPECT(ccb.Contains('K'));
  EXPECT(ccb.Contains(0x212A));

  // Under fold-case, \W must leave out the Kelvin sign and the long s along with k and s.
  Regexp* re = Regexp::Parse("(?i)\\W", kPerl, nullptr);
  REQUIRE(re != nullptr);
  EXPECT_FALSE(re->cc()->Contains(0x212A));
  EXPECT_FALSE(re->cc()->Contains(0x17F));
  // Shows that the class still holds ordinary non-word characters and was not simply emptied.
  EXPECT(re->cc()->Contains('-'));
  re->Decref();
}

}  // namespace
}  // namespace rex
