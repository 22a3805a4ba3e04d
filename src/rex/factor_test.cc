/*
 * Checks prefix removal and factoring on trees put together by hand, comparing each result by its
 * printed form. The trimming tests also check reference counts, because trimming may release a
 * child, swap it into its parent or leave it shared. Each test releases the trees it built.
 */
#include <functional>
#include <string>

#include "rex/internal/test_util.h"
#include "rex/regexp.h"
#include "testing/test.h"

namespace rex {
namespace {

using namespace testing_util;

using testing_util::kNone;

TEST_CASE("RemoveLeadingString trims the leading literal and tidies concatenations") {
  const struct {
    const char* name;
    std::function<Regexp*()> build;
    int n;
    const char* printed;
  } cases[] = {
      {"literal", [] { return Lit('a'); }, 1, ""},
      {"shorter string", [] { return Str(U"abc"); }, 1, "bc"},
      {"all but one rune", [] { return Str(U"abc"); }, 2, "c"},
      {"whole string", [] { return Str(U"abc"); }, 3, ""},
      {"more than the string", [] { return Str(U"abc"); }, 5, ""},
      {"concatenation keeps the rest", [] { return Cat({Str(U"ab"), Lit('c')}); }, 1, "bc"},
      {"two children become the other",
       [] { return Cat({Lit('a'), Regexp::Star(Lit('b'), kNone)}); }, 1, "b*"},
      {"more children slide down",
       [] { return Cat({Lit('a'), Regexp::Star(Lit('b'), kNone), Lit('c')}); }, 1, "b*c"},
      {"nested concatenations",
       [] { return Cat({Cat({Lit('a'), Lit('x')}), Lit('y')}); }, 1, "xy"},
      {"no leading literal", [] { return Cat({Regexp::Star(Lit('a'), kNone), Lit('b')}); }, 1,
       "a*b"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    Regexp* re = c.build();
    Regexp::RemoveLeadingString(re, c.n);
    EXPECT_EQ(re->ToString(), std::string(c.printed));
    EXPECT_EQ(re->Ref(), 1);
    re->Decref();
  }
}

TEST_CASE("RemoveLeadingString leaves a shared rest alive with its own count") {
  Regexp* rest = Regexp::Star(Lit('b'), kNone);
  // The extra reference brings the star's count to 2, which makes the concatenation keep it as an
  // only child rather than swap contents with it.
  Regexp* re = Cat({Lit('a'), rest->Incref()});
  REQUIRE_EQ(rest->Ref(), 2);
  Regexp::RemoveLeadingString(re, 1);
  // The star keeps its contents for its other holder; re still matches what it did without a.
  EXPECT_EQ(re->ToString(), "b*");
  EXPECT_EQ(re->Ref(), 1);
  EXPECT_EQ(rest->Ref(), 2);
  EXPECT_EQ(rest->ToString(), "b*");
  re->Decref();
  EXPECT_EQ(rest->Ref(), 1);
  EXPECT_EQ(rest->ToString(), "b*");
  rest->Decref();
}

TEST_CASE("FactorAlternation rewrites the array in place and returns the new count") {
  // Round 1 pulls out ab and the suffixes c and d become a class; round 3 leaves x and y* apart
  // because a star cannot join a class.
  Regexp* subs[] = {Str(U"abc"), Str(U"abd"), Lit('x'), Regexp::Star(Lit('y'), kNone)};
  const int n = Regexp::FactorAlternation(subs, 4, kNone);
  REQUIRE_EQ(n, 3);
  EXPECT_EQ(subs[0]->ToString(), "ab[c-d]");
  EXPECT_EQ(subs[1]->ToString(), "x");
  EXPECT_EQ(subs[2]->ToString(), "y*");
  // Slots from n on are stale: subs[3] still points to the star moved to subs[2], so releasing it
  // too would drop one reference twice.
  for (int i = 0; i < n; i++) subs[i]->Decref();
}

}  // namespace
}  // namespace rex
