/*
 * Checks tree simplification, printing and the simple-form test on small trees built by hand, so
 * no pattern text is parsed here. A table entry holds a builder function, and its loop creates the
 * tree, runs the operation, compares the outcome and drops its references. Node constructors take
 * over the references of the children passed to them, while Simplify returns a reference of its
 * own, so a test releases both the input and the result. Printed text is the main yardstick;
 * operators, node identity, reference counts and captured log output cover what text can't show.
 */
#include <functional>
#include <string>
#include <vector>

#include "rex/internal/test_util.h"
#include "rex/regexp.h"
#include "testing/test.h"

namespace rex {
namespace {

using namespace testing_util;

using testing_util::kNone;
using testing_util::kFold;
using testing_util::kLazy;

// Whether the tree is in simple form by the definition: no counted repetition, no empty or full
// class, and no star, plus or quest over a star, plus, quest, empty match or no-match. Small trees
// only: this check recurses.
bool IsSimpleForm(Regexp* re) {
  // Only violations return from this switch. A node that passes falls through to the loop over its
  // children, so a fault deeper in the tree is still found.
  switch (re->op()) {
    case kRegexpRepeat:
      return false;
    case kRegexpCharClass:
      return !re->cc()->empty() && !re->cc()->full();
    case kRegexpStar:
    case kRegexpPlus:
    case kRegexpQuest:
      // Looks at the direct child alone, because the rule concerns one repetition placed right on
      // top of another. In (?:aa)* the child is a concatenation, which is allowed.
      switch (re->sub()[0]->op()) {
        case kRegexpStar:
        case kRegexpPlus:
        case kRegexpQuest:
        case kRegexpEmptyMatch:
        case kRegexpNoMatch:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  // Leaves have no children, so the loop is skipped and they count as simple.
  for (int i = 0; i < re->nsub(); i++) {
    if (!IsSimpleForm(re->sub()[i])) return false;
  }
  return true;
}

// The result of Simplify is in simple form and its root says so.
void ExpectAllSimple(Regexp* re) {
  // The flag and the shape are checked separately: simple() reports what Simplify recorded, while
  // IsSimpleForm ignores the flag and inspects the nodes. A flag set on a tree that still holds a
  // counted repetition would pass the first check and fail the second.
  EXPECT(re->simple());
  EXPECT(IsSimpleForm(re));
}

struct SimplifyCase {
  const char* name;
  // Builds a fresh tree on each call; the caller owns the one reference returned.
  std::function<Regexp*()> build;
  std::string printed;  // ToString of the simplified tree
};

// Takes trees through both walks, merging first and expanding second. For a*aab the star gives
// {0,}, the two leading a's raise the minimum to 2, and "b" is left over, so a{2,}b expands to
// aa+b. Merging needs equal atoms and equal greediness, hence a*?a* stays as it is. Empty matches
// are dropped only from a concatenation in which something merged, which is why a{2}(?:) keeps its
// (?:).
TEST_CASE("Simplify expands repeats, merges neighbouring repeats and prints the result") {
  // Since results are compared as text, tree shape is not pinned down: after a*a merges, the root
  // is still a concatenation, now with a single child, and prints as a+.
  const SimplifyCase cases[] = {
      {"a{1}", [] { return Regexp::Repeat(Lit('a'), kNone, 1, 1); }, "a"},
      {"a{0,}", [] { return Regexp::Repeat(Lit('a'), kNone, 0, -1); }, "a*"},
      {"a{1,}", [] { return Regexp::Repeat(Lit('a'), kNone, 1, -1); }, "a+"},
      {"a{2,}", [] { return Regexp::Repeat(Lit('a'), kNone, 2, -1); }, "aa+"},
      {"x{4,}", [] { return Regexp::Repeat(Lit('x'), kNone, 4, -1); }, "xxxx+"},
      {"a{0,1}", [] { return Regexp::Repeat(Lit('a'), kNone, 0, 1); }, "a?"},
      {"a{2,4}", [] { return Regexp::Repeat(Lit('a'), kNone, 2, 4); }, "aa(?:aa?)?"},
      {"x{2,5}", [] { return Regexp::Repeat(Lit('x'), kNone, 2, 5); }, "xx(?:x(?:xx?)?)?"},
      {"a{0,3}", [] { return Regexp::Repeat(Lit('a'), kNone, 0, 3); }, "(?:a(?:aa?)?)?"},
      {"a{3}", [] { return Regexp::Repeat(Lit('a'), kNone, 3, 3); }, "aaa"},
      {"non-greedy a{2,3}", [] { return Regexp::Repeat(Lit('a'), kLazy, 2, 3); }, "aaa??"},
      {"(?:ab){2}", [] { return Regexp::Repeat(Str(U"ab"), kNone, 2, 2); }, "abab"},
      {"(a*){2}", [] { return Regexp::Repeat(Regexp::Star(Lit('a'), kNone), kNone, 2, 2); },
       "a*a*"},
      {"(?:a{2})*", [] { return Regexp::Star(Regexp::Repeat(Lit('a'), kNone, 2, 2), kNone); },
       "(?:aa)*"},
      {"a*a", [] { return Cat({Regexp::Star(Lit('a'), kNone), Lit('a')}); }, "a+"},
      {"a{2}a*",
       [] { return Cat({Regexp::Repeat(Lit('a'), kNone, 2, 2), Regexp::Star(Lit('a'), kNone)}); },
       "aa+"},
      {"a*?a*", [] { return Cat({Regexp::Star(Lit('a'), kLazy), Regexp::Star(Lit('a'), kNone)}); },
       "a*?a*"},
      {"a*?a*?", [] { return Cat({Regexp::Star(Lit('a'), kLazy), Regexp::Star(Lit('a'), kLazy)}); },
       "a*?"},
      {"a*a{3}",
       [] { return Cat({Regexp::Star(Lit('a'), kNone), Regexp::Repeat(Lit('a'), kNone, 3, 3)}); },
       "aaa+"},
      {"a+a+a+",
       [] {
         // The merged node lands in the second slot of a pair, so it can merge again with the next
         // neighbour: a+a+ gives a{2,}, then a{2,}a+ gives a{3,}, printed as aaa+.
         return Cat({Regexp::Plus(Lit('a'), kNone), Regexp::Plus(Lit('a'), kNone),
                     Regexp::Plus(Lit('a'), kNone)});
       },
       "aaa+"},
      {"a?a", [] { return Cat({Regexp::Quest(Lit('a'), kNone), Lit('a')}); }, "aa?"},
      {"a?a?", [] { return Cat({Regexp::Quest(Lit('a'), kNone), Regexp::Quest(Lit('a'), kNone)}); },
       "(?:aa?)?"},
      {"a{1,2}a{2,3}",
       [] {
         // Bounds add up: minimum 1+2=3 and maximum 2+3=5. The resulting a{3,5} is three copies
         // followed by two nested optional ones.
         return Cat({Regexp::Repeat(Lit('a'), kNone, 1, 2), Regexp::Repeat(Lit('a'), kNone, 2, 3)});
       },
       "aaa(?:aa?)?"},
      {"a{1,2}a{2,}",
       [] {
         // An unbounded side makes the sum unbounded: the minimum is 1+2=3 and the maximum of 2 is
         // replaced by -1, giving a{3,}.
         return Cat({Regexp::Repeat(Lit('a'), kNone, 1, 2),
                     Regexp::Repeat(Lit('a'), kNone, 2, -1)});
       },
       "aaa+"},
      {"a*aab", [] { return Cat({Regexp::Star(Lit('a'), kNone), Str(U"aab")}); }, "aa+b"},
      {"a*aa", [] { return Cat({Regexp::Star(Lit('a'), kNone), Str(U"aa")}); }, "aa+"},
      {"a*ba (string not starting with a)",
       [] { return Cat({Regexp::Star(Lit('a'), kNone), Str(U"ba")}); }, "a*ba"},
      {"a*(?i)aa (fold case differs)",
       [] { return Cat({Regexp::Star(Lit('a'), kNone), Str(U"aa", kFold)}); }, "a*[Aa][Aa]"},
      {".*.", [] { return Cat({Regexp::Star(Op(kRegexpAnyChar), kNone), Op(kRegexpAnyChar)}); },
       ".+"},
      {"[ab]*[ab]",
       [] {
         // The two classes are separate nodes with the same ranges, so merging must compare
         // contents and not pointers.
         return Cat({Regexp::Star(ClassNode({{'a', 'b'}}), kNone), ClassNode({{'a', 'b'}})});
       },
       "[a-b]+"},
      {"[ab]*[ac] (different classes)",
       [] {
         // The classes overlap in 'a' but are not equal, so the pair must stay unmerged; joining
         // them would change what is matched.
         return Cat({Regexp::Star(ClassNode({{'a', 'b'}}), kNone),
                     ClassNode({{'a', 'a'}, {'c', 'c'}})});
       },
       "[a-b]*[ac]"},
      {"x(?:ab)*ab (not a single-rune atom)",
       [] { return Cat({Lit('x'), Regexp::Star(Str(U"ab"), kNone), Str(U"ab")}); }, "x(?:ab)*ab"},
      {"(a*a)|b", [] { return Alt({Cat({Regexp::Star(Lit('a'), kNone), Lit('a')}), Lit('b')}); },
       "a+|b"},
      {"(a{2})", [] { return Regexp::Capture(Regexp::Repeat(Lit('a'), kNone, 2, 2), kNone, 1); },
       "(aa)"},
      {"a{2}(?:)", [] { return Cat({Regexp::Repeat(Lit('a'), kNone, 2, 2), Op(kRegexpEmptyMatch)}); },
       "aa(?:)"},
      {"full class", [] { return ClassNode({{0, Runemax}}); }, "."},
      {"(?i)abc", [] { return Str(U"abc", kFold); }, "[Aa][Bb][Cc]"},
      {"[a-c]", [] { return ClassNode({{'a', 'c'}}); }, "[a-c]"},
  };
  for (const SimplifyCase& c : cases) {
    CAPTURE(std::string(c.name));
    Regexp* re = c.build();
    Regexp* sre = re->Simplify();
    // Simplify returns null when a walk gives no result or stops early, so this has to come before
    // the result is used.
    REQUIRE(sre != nullptr);
    EXPECT_EQ(sre->ToString(), c.printed);
    ExpectAllSimple(sre);
    // The result may share nodes with the input or be the input itself. Each pointer carries its
    // own reference, so both are released.
    sre->Decref();
    re->Decref();
  }
}

// Compares operators because text is ambiguous here: an empty match at the root prints as an empty
// string, and a no-match node prints just like an empty class. In (?:a{0})* the child is
// simplified first and becomes an empty match, which then replaces the star.
TEST_CASE("Simplify turns empty repeats and classes into empty-match and no-match nodes") {
  struct Case {
    const char* name;
    std::function<Regexp*()> build;
    RegexpOp op;
  };
  const Case cases[] = {
      {"a{0}", [] { return Regexp::Repeat(Lit('a'), kNone, 0, 0); }, kRegexpEmptyMatch},
      {"(?:)*", [] { return Regexp::Star(Op(kRegexpEmptyMatch), kNone); }, kRegexpEmptyMatch},
      {"(?:)+", [] { return Regexp::Plus(Op(kRegexpEmptyMatch), kNone); }, kRegexpEmptyMatch},
      {"(?:){3,5}", [] { return Regexp::Repeat(Op(kRegexpEmptyMatch), kNone, 3, 5); },
       kRegexpEmptyMatch},
      {"(?:a{0})*", [] { return Regexp::Star(Regexp::Repeat(Lit('a'), kNone, 0, 0), kNone); },
       kRegexpEmptyMatch},
      {"empty class", [] { return ClassNode({}); }, kRegexpNoMatch},
      {"full class", [] { return ClassNode({{0, Runemax}}); }, kRegexpAnyChar},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.name));
    Regexp* re = c.build();
    Regexp* sre = re->Simplify();
    REQUIRE(sre != nullptr);
    EXPECT_EQ(static_cast<int>(sre->op()), static_cast<int>(c.op));
    // When a star or plus is replaced by its empty-match child, the flag seen here was set while
    // that child was visited, not by the repetition's own step.
    EXPECT(sre->simple());
    sre->Decref();
    re->Decref();
  }
}

TEST_CASE("Simplify shares kept subtrees instead of copying them") {
  // An already simple tree comes back as itself.
  Regexp* re = Cat({Lit('a'), Regexp::Star(Lit('b'), kNone)});
  // Nothing merges and no child is replaced, so both walks hand back the node they were given.
  Regexp* sre = re->Simplify();
  EXPECT_EQ(sre, re);
  // One reference belongs to this test and one to the result; those taken between the two walks
  // must be gone by now.
  EXPECT_EQ(re->Ref(), 2);
  EXPECT(re->simple());
  sre->Decref();
  // A second pass stops at the root.
  sre = re->Simplify();
  EXPECT_EQ(sre, re);
  sre->Decref();
  re->Decref();

  // An expansion holds the same child several times.
  Regexp* capture = Regexp::Capture(Lit('a'), kNone, 1);
  // The repeat takes over the only reference to capture, so the raw pointer stays usable only
  // while re or the expansion holds the node.
  re = Regexp::Repeat(capture, kNone, 3, 3);
  sre = re->Simplify();
  REQUIRE_EQ(sre->nsub(), 3);
  EXPECT_EQ(sre->sub()[0], capture);
  EXPECT_EQ(sre->sub()[1], capture);
  EXPECT_EQ(sre->sub()[2], capture);
  EXPECT_EQ(sre->ToString(), "(a)(a)(a)");
  // One reference comes from the repeat in re and three come from the slots of the expansion.
  EXPECT_EQ(capture->Ref(), 4);
  sre->Decref();
  // Must run before re is released, since re now holds the last reference to capture.
  EXPECT_EQ(capture->Ref(), 1);
  re->Decref();
}

// The maximum 2 is below the minimum 3, so the expansion logs the atom with both bounds and
// returns a no-match node, not null.
TEST_CASE("Simplify logs a malformed repeat and gives a no-match node") {
  Regexp* re = Regexp::Repeat(Lit('a'), kNone, 3, 2);
  Regexp* sre = nullptr;
  const std::string err = CaptureStderr([&] { sre = re->Simplify(); });
  REQUIRE(sre != nullptr);
  EXPECT_EQ(static_cast<int>(sre->op()), static_cast<int>(kRegexpNoMatch));
  EXPECT_NE(err.find("Malformed repeat a 3 2"), std::string::npos);
  sre->Decref();
  re->Decref();
}

// Prints trees as built, without simplifying them, so a{2,} keeps its braces. Grouping depends on
// the parent: an alternation inside a concatenation gets (?:...), one inside another alternation
// does not.
TEST_CASE("ToString prints every operator") {
  struct Case {
    std::function<Regexp*()> build;
    std::string printed;
  };
  // Class ranges print sorted and joined. The characters \, ] and ^ have the adjacent codes 0x5C
  // to 0x5E, so given singly they come out as one escaped range, between - and a.
  const Case cases[] = {
      {[] { return Op(kRegexpNoMatch); }, "[^\\x00-\\x{10ffff}]"},
      {[] { return ClassNode({}); }, "[^\\x00-\\x{10ffff}]"},
      {[] { return Op(kRegexpEmptyMatch); }, ""},
      {[] { return Alt({Lit('a'), Op(kRegexpEmptyMatch)}); }, "a|(?:)"},
      {[] { return Regexp::Star(Op(kRegexpEmptyMatch), kNone); }, "(?:)*"},
      {[] { return Str(U"a.b*(c)"); }, "a\\.b\\*\\(c\\)"},
      {[] { return Str(U"a1Z", kFold); }, "[Aa]1Z"},
      {[] { return Lit(0); }, "\\x00"},
      {[] { return Str(U"\t\n\f\r\x01\u00e9\u20ac"); }, "\\t\\n\\f\\r\\x01\\xe9\\x{20ac}"},
      {[] { return Alt({Lit('a'), Regexp::Star(Lit('b'), kNone), Cat({Lit('c'), Lit('d')})}); },
       "a|b*|cd"},
      {[] { return Regexp::Star(Cat({Lit('a'), Lit('b')}), kNone); }, "(?:ab)*"},
      {[] { return Regexp::Star(Str(U"ab"), kNone); }, "(?:ab)*"},
      {[] { return Regexp::Plus(Alt({Lit('a'), Lit('b')}), kLazy); }, "(?:a|b)+?"},
      {[] { return Cat({Alt({Lit('a'), Lit('b')}), Lit('c')}); }, "(?:a|b)c"},
      {[] { return Alt({Alt({Lit('a'), Lit('b')}), Lit('c')}); }, "a|b|c"},
      {[] { return Cat({Cat({Lit('a'), Lit('b')}), Lit('c')}); }, "abc"},
      {[] { return Regexp::Capture(Alt({Lit('a'), Lit('b')}), kNone, 1); }, "(a|b)"},
      {[] { return Regexp::Quest(Regexp::Capture(Lit('a'), kNone, 1), kNone); }, "(a)?"},
      {[] { return Regexp::Repeat(Lit('a'), kNone, 2, -1); }, "a{2,}"},
      {[] { return Regexp::Repeat(Lit('a'), kNone, 2, 2); }, "a{2}"},
      {[] { return Regexp::Repeat(Lit('a'), kLazy, 2, 3); }, "a{2,3}?"},
      {[] { return Regexp::Repeat(Regexp::Star(Lit('a'), kNone), kNone, 2, 3); }, "(?:a*){2,3}"},
      {[] { return Op(kRegexpAnyChar); }, "."},
      {[] { return Op(kRegexpAnyByte); }, "\\C"},
      {[] { return Op(kRegexpBeginLine); }, "^"},
      {[] { return Op(kRegexpEndLine); }, "$"},
      {[] { return Op(kRegexpWordBoundary); }, "\\b"},
      {[] { return Op(kRegexpNoWordBoundary); }, "\\B"},
      {[] { return Op(kRegexpBeginText); }, "(?-m:^)"},
      {[] { return Op(kRegexpEndText); }, "\\z"},
      {[] { return Op(kRegexpEndText, Regexp::kParseWasDollar); }, "(?-m:$)"},
      {[] { return Regexp::HaveMatch(7, kNone); }, "(?HaveMatch:7)"},
      {[] { return ClassNode({{'a', 'a'}, {'b', 'c'}}); }, "[a-c]"},
      {[] { return ClassNode({{'-', '-'}, {']', ']'}, {'^', '^'}, {'a', 'a'}, {'\\', '\\'}}); },
       "[\\-\\\\-\\^a]"},
      {[] { return ClassNode({{'\t', '\n'}, {1, 1}}); }, "[\\x01\\t-\\n]"},
      {[] { return ClassNode({{'0', '9'}, {0xB2, 0xB3}, {0x660, 0x669}, {0x1D7CE, 0x1D7FF}}); },
       "[0-9\\xb2-\\xb3\\x{660}-\\x{669}\\x{1d7ce}-\\x{1d7ff}]"},
      // A class holding U+FFFE prints negated.
      {[] { return ClassNode({{'a', 'a'}}, kNone, /*negate=*/true); }, "[^a]"},
      {[] { return ClassNode({{'\n', '\n'}, {'a', 'z'}}, kNone, /*negate=*/true); },
       "[^\\na-z]"},
      {[] { return ClassNode({{0, Runemax}}); }, "[\\x00-\\x{10ffff}]"},
  };
  for (const Case& c : cases) {
    Regexp* re = c.build();
    EXPECT_EQ(re->ToString(), c.printed);
    re->Decref();
  }
}

TEST_CASE("ToString of a tree needing more than 100,000 visits ends in [truncated]") {
  // A concatenation holding one small subtree 60,000 times: 120,001 visits without the copy
  // shortcut, which the printer does not take.
  Regexp* star = Regexp::Star(Lit('a'), kNone);
  std::vector<Regexp*> subs(60000);
  // Each slot needs a reference of its own, because the concatenation takes over one per child.
  // The reference from construction is dropped afterwards.
  for (Regexp*& s : subs) s = star->Incref();
  star->Decref();
  Regexp* re = Cat(subs);
  const std::string t = re->ToString();
  const std::string suffix = " [truncated]";
  REQUIRE_GT(t.size(), suffix.size());
  EXPECT_EQ(t.substr(t.size() - suffix.size()), suffix);
  // The concatenation and 49,999 whole stars take 99,999 visits; the last visit goes to one more
  // star, whose literal is cut off.
  std::string expected;
  // The expected text is 2*49,999 characters for the whole stars, one for the bare * and 12 for
  // the suffix, 100,011 in total.
  for (int i = 0; i < 49999; i++) expected += "a*";
  expected += "*" + suffix;
  EXPECT(t == expected);
  re->Decref();
}

TEST_CASE("The printer logs a capture without an index and an alternation it did not finish") {
  // Index 0 is logged as an error, yet the capture still prints with its parentheses.
  Regexp* re = Regexp::Capture(Lit('a'), kNone, 0);
  std::string printed;
  std::string err = CaptureStderr([&] { printed = re->ToString(); });
  EXPECT_EQ(printed, "(a)");
  EXPECT_NE(err.find("kRegexpCapture cap() == 0"), std::string::npos);
  re->Decref();

  // The alternation is the 100,000th visit: its children are cut off, so no "|" follows them.
  // (Pieces of fewer than 65,536 children, so that no node is split.)
  Regexp* lit = Lit('z');
  // The sizes place the alternation exactly at the limit: the root, the two inner concatenations
  // and 65,000+34,996 literals make 99,999 visits before it.
  std::vector<Regexp*> first(65000), second(34996);
  for (Regexp*& s : first) s = lit->Incref();
  for (Regexp*& s : second) s = lit->Incref();
  lit->Decref();
  re = Cat({Cat(first), Cat(second), Alt({Lit('a'), Lit('b')})});
  err = CaptureStderr([&] { printed = re->ToString(); });
  // The terms are the z's, the empty group (?:) and the truncation suffix. Offset 99,990 below
  // therefore starts at the last six z's.
  EXPECT_EQ(printed.size(), 99996 + 4 + 12u);
  EXPECT_EQ(printed.substr(99990), "zzzzzz(?:) [truncated]");
  EXPECT_EQ(CountOf(err, "Bad final char: "), 1);
  re->Decref();
}

// The value 23 matches no case label, so both switches fall through to their error line.
TEST_CASE("ComputeSimple and Simplify log an operator they do not know") {
  Regexp* marker = Op(static_cast<RegexpOp>(23));
  // Starts as true so that the false checked below can only come from the call.
  bool simple = true;
  std::string err = CaptureStderr([&] { simple = marker->ComputeSimple(); });
  EXPECT_FALSE(simple);
  EXPECT_NE(err.find("Case not handled in ComputeSimple: 23"), std::string::npos);

  // The concatenation takes over the reference to marker; the pointer comparison below relies on
  // re still being alive.
  Regexp* re = Cat({Lit('a'), marker});
  Regexp* sre = nullptr;
  err = CaptureStderr([&] { sre = re->Simplify(); });
  REQUIRE(sre != nullptr);
  EXPECT_NE(err.find("Simplify case not handled: 23"), std::string::npos);
  REQUIRE_EQ(sre->nsub(), 2);
  // An unknown leaf is logged and passed on as the same node, so the walk still completes.
  EXPECT_EQ(sre->sub()[1], marker);
  sre->Decref();
  re->Decref();
}

// ComputeSimple judges one node by its operator and the stored flags of its children; it doesn't
// descend further and doesn't store its answer. That is why a concatenation of two plain literals
// is reported as not simple when the literals were never marked.
TEST_CASE("ComputeSimple by operator") {
  struct Case {
    const char* name;
    std::function<Regexp*()> build;
    bool simple;
  };
  const Case cases[] = {
      {"literal", [] { return Lit('a'); }, true},
      {"literal string", [] { return Str(U"ab"); }, true},
      {"no match", [] { return Op(kRegexpNoMatch); }, true},
      {"begin text", [] { return Op(kRegexpBeginText); }, true},
      {"have match", [] { return Regexp::HaveMatch(1, kNone); }, true},
      {"class", [] { return ClassNode({{'a', 'b'}}); }, true},
      {"empty class", [] { return ClassNode({}); }, false},
      {"full class", [] { return ClassNode({{0, Runemax}}); }, false},
      {"repeat", [] { return Regexp::Repeat(Lit('a'), kNone, 1, 1); }, false},
      // Children built by the constructors are not marked simple.
      {"concat of unmarked children", [] { return Cat({Lit('a'), Lit('b')}); }, false},
      {"star of unmarked child", [] { return Regexp::Star(Lit('a'), kNone); }, false},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.name));
    Regexp* re = c.build();
    EXPECT_EQ(re->ComputeSimple(), c.simple);
    re->Decref();
  }

  // With the children marked (by simplifying them), the parent's own rule decides.
  struct ParentCase {
    const char* name;
    // Takes over the reference to the child it is given.
    std::function<Regexp*(Regexp*)> wrap;  // over a simplified child
    std::function<Regexp*()> child;
    bool simple;
  };
  const ParentCase parents[] = {
      {"star of literal", [](Regexp* c) { return Regexp::Star(c, kNone); },
       [] { return Lit('a'); }, true},
      {"star of plus", [](Regexp* c) { return Regexp::Star(c, kLazy); },
       [] { return Regexp::Plus(Lit('a'), kNone); }, false},
      {"plus of empty match", [](Regexp* c) { return Regexp::Plus(c, kNone); },
       [] { return Op(kRegexpEmptyMatch); }, false},
      {"quest of no match", [](Regexp* c) { return Regexp::Quest(c, kNone); },
       [] { return Op(kRegexpNoMatch); }, false},
      {"capture of literal", [](Regexp* c) { return Regexp::Capture(c, kNone, 1); },
       [] { return Lit('a'); }, true},
      {"concat of literal", [](Regexp* c) { return Cat({c, Op(kRegexpAnyChar)}); },
       [] { return Lit('a'); }, false},  // the any-character sibling is unmarked
  };
  for (const ParentCase& c : parents) {
    CAPTURE(std::string(c.name));
    Regexp* child = c.child();
    // Simplifying is what sets the child's flag. The result has its own reference, so the original
    // can be released at once, and wrap then takes over schild, leaving only re to release.
    Regexp* schild = child->Simplify();
    child->Decref();
    Regexp* re = c.wrap(schild);
    // With the child marked, a star over a literal is simple, while a star over a plus is refused
    // for the child's operator alone, whatever the greediness of either.
    EXPECT_EQ(re->ComputeSimple(), c.simple);
    re->Decref();
  }
}

}  // namespace
}  // namespace rex
