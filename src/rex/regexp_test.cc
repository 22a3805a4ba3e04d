/*
 * Builds small trees by hand from the static constructors and the test helpers, without calling
 * Regexp::Parse, and checks node shape, sharing, reference counts, equality, prefix extraction,
 * rune conversion and status texts. Ownership runs through all the tree tests: a constructor
 * consumes the references of its children, so a test releases the root and whatever it kept
 * through Incref. The overflow table is shared by the whole process, so tests that look at it
 * compare with the entry count taken at their start. Output variables are often preset to stale
 * values, so that a call which leaves them untouched is noticed.
 */
#include "rex/regexp.h"

#include <functional>
#include <string>
#include <vector>

#include "rex/internal/ref_storage.h"
#include "rex/internal/test_util.h"
#include "rex/regexp_status.h"
#include "testing/test.h"

namespace rex {
namespace {

using namespace testing_util;

using testing_util::kNone;
using testing_util::kFold;
using testing_util::kLazy;

// Widens the operator to int; the unscoped RegexpOp enumerators convert to integers too, so the
// two can be compared directly.
int OpOf(Regexp* re) { return static_cast<int>(re->op()); }

// With one child the constructor hands back the reference it consumed. That is why the same node
// can go through both calls in turn, still has a count of 1, and needs a single Decref.
TEST_CASE("Concat and AlternateNoFactor of zero and one children") {
  Regexp* empty = Regexp::Concat(nullptr, 0, kNone);
  EXPECT_EQ(OpOf(empty), kRegexpEmptyMatch);
  empty->Decref();
  Regexp* none = Regexp::AlternateNoFactor(nullptr, 0, kNone);
  EXPECT_EQ(OpOf(none), kRegexpNoMatch);
  none->Decref();

  Regexp* a = Lit('a');
  EXPECT_EQ(Regexp::Concat(&a, 1, kNone), a);
  EXPECT_EQ(Regexp::AlternateNoFactor(&a, 1, kNone), a);
  EXPECT_EQ(a->Ref(), 1);
  a->Decref();
}

// A leftover single child is placed directly in the top node instead of being wrapped: 65,536
// children give one piece of 65,535 plus the last child itself, and 131,071 = 2 * 65,535 + 1 gives
// two full pieces plus one child.
TEST_CASE("Wide concatenations and alternations are split into nodes of 65,535 children") {
  struct Case {
    int n;
    std::vector<int> pieces;  // children of each piece; 1 means the child itself
  };
  // An empty list stands for the unsplit case, where the leaves hang directly under the returned
  // node. In the third row the second piece holds the remainder, 70,000 - 65,535 = 4,465.
  const Case cases[] = {
      {65535, {}},  // fits in one node
      {65536, {65535, 1}},
      {70000, {65535, 4465}},
      {131071, {65535, 65535, 1}},
  };
  for (RegexpOp op : {kRegexpConcat, kRegexpAlternate}) {
    for (const Case& c : cases) {
      CAPTURE(c.n);
      std::vector<Regexp*> subs(c.n);
      for (int i = 0; i < c.n; i++) subs[i] = Lit(0x100 + i);  // distinct runes, in order
      // The flags differ from kNone so that the checks below can tell whether they reach the split
      // pieces as well as the top node.
      Regexp* re = op == kRegexpConcat ? Regexp::Concat(subs.data(), c.n, kFold)
                                       : Regexp::AlternateNoFactor(subs.data(), c.n, kFold);
      EXPECT_EQ(OpOf(re), op);
      EXPECT_EQ(re->parse_flags(), kFold);
      // Read the leaves back in order.
      std::vector<Regexp*> leaves;
      if (c.pieces.empty()) {
        REQUIRE_EQ(re->nsub(), c.n);
        leaves.assign(re->sub(), re->sub() + c.n);
      } else {
        REQUIRE_EQ(re->nsub(), static_cast<int>(c.pieces.size()));
        for (size_t p = 0; p < c.pieces.size(); p++) {
          Regexp* piece = re->sub()[p];
          // This entry is the leaf itself, so its operator is the literal's and the piece checks
          // below do not apply to it.
          if (c.pieces[p] == 1) {
            leaves.push_back(piece);
            continue;
          }
          EXPECT_EQ(OpOf(piece), op);
          EXPECT_EQ(piece->parse_flags(), kFold);
          REQUIRE_EQ(piece->nsub(), c.pieces[p]);
          leaves.insert(leaves.end(), piece->sub(), piece->sub() + piece->nsub());
        }
      }
      // Compares pointers, not runes: the tree must hold the very nodes passed in, in their
      // original order, without copies. The array stayed with the test, but its references now
      // belong to the tree, so releasing the root is enough.
      EXPECT(leaves == subs);
      re->Decref();
    }
  }
}

// Squashing keeps the meaning: (a+)*, (a?)+ and (a+)? all accept zero or more a's, so each becomes
// a*. When the greediness of the two operators differs, nothing is merged and the outer operator
// is put on top of the inner one.
TEST_CASE("Star, Plus and Quest squash stacked operators of equal flags") {
  struct Case {
    const char* name;
    RegexpOp outer;
    RegexpOp inner;
    F inner_flags;
    RegexpOp result;
    // How the result relates to the inner node: it is that node, it is a new node over it, or it
    // is a new node over the inner node's child, bypassing the inner one.
    enum { kSame, kOverInner, kOverInnerChild } shape;
  };
  const Case cases[] = {
      {"star of plus", kRegexpStar, kRegexpPlus, kNone, kRegexpStar, Case::kOverInnerChild},
      {"star of quest", kRegexpStar, kRegexpQuest, kNone, kRegexpStar, Case::kOverInnerChild},
      {"plus of quest", kRegexpPlus, kRegexpQuest, kNone, kRegexpStar, Case::kOverInnerChild},
      {"quest of plus", kRegexpQuest, kRegexpPlus, kNone, kRegexpStar, Case::kOverInnerChild},
      {"plus of star", kRegexpPlus, kRegexpStar, kNone, kRegexpStar, Case::kSame},
      {"quest of star", kRegexpQuest, kRegexpStar, kNone, kRegexpStar, Case::kSame},
      {"quest of quest", kRegexpQuest, kRegexpQuest, kNone, kRegexpQuest, Case::kSame},
      {"star of star", kRegexpStar, kRegexpStar, kNone, kRegexpStar, Case::kSame},
      {"star of lazy plus", kRegexpStar, kRegexpPlus, kLazy, kRegexpStar, Case::kOverInner},
      {"quest of lazy quest", kRegexpQuest, kRegexpQuest, kLazy, kRegexpQuest, Case::kOverInner},
  };
  // An operator other than star or plus is built as a quest, so the table may hold only these
  // three.
  auto make = [](RegexpOp op, Regexp* sub, F flags) {
    if (op == kRegexpStar) return Regexp::Star(sub, flags);
    if (op == kRegexpPlus) return Regexp::Plus(sub, flags);
    return Regexp::Quest(sub, flags);
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.name));
    Regexp* a = Lit('a');
    Regexp* inner = make(c.inner, a, c.inner_flags);
    // The outer constructor consumes one reference on the inner node and may free it when
    // squashing. Without this extra one, the comparisons below could read a freed node.
    inner->Incref();  // keep it to compare with
    Regexp* re = make(c.outer, inner, kNone);
    EXPECT_EQ(OpOf(re), c.result);
    switch (c.shape) {
      case Case::kSame:
        // The reference passed in comes back as the result, so re and inner are two references to
        // one node and the two Decref calls below balance.
        EXPECT_EQ(re, inner);
        break;
      case Case::kOverInner:
        EXPECT_NE(re, inner);
        EXPECT_EQ(re->sub()[0], inner);
        break;
      case Case::kOverInnerChild:
        EXPECT_NE(re, inner);
        EXPECT_EQ(re->sub()[0], a);
        EXPECT_EQ(inner->Ref(), 1);  // the constructor released its reference
        // One reference is held by the bypassed inner node and one by the new outer node.
        EXPECT_EQ(a->Ref(), 2);
        break;
    }
    // This order works for all three shapes, since the test's own reference on inner outlives the
    // result.
    re->Decref();
    inner->Decref();
  }
}

// A new node starts at 1, so 70,000 increments give 70,001, well past the 0xFFFE (65,534) that the
// node's own field can hold. Coming back down must remove the table entry, not just lower its
// number.
TEST_CASE("Reference counts beyond 16 bits move to the overflow table and back") {
  const size_t entries_before = regexp_internal::OverflowRefCountEntries();
  Regexp* re = Lit('a');
  bool returns_itself = true;
  // The results are folded into one flag, so the loop makes a single check instead of 70,000.
  for (int i = 0; i < 70000; i++) returns_itself = returns_itself && re->Incref() == re;
  EXPECT(returns_itself);
  EXPECT_EQ(re->Ref(), 70001);
  EXPECT_EQ(regexp_internal::OverflowRefCountEntries(), entries_before + 1);
  for (int i = 0; i < 70000; i++) re->Decref();
  EXPECT_EQ(re->Ref(), 1);
  EXPECT_EQ(regexp_internal::OverflowRefCountEntries(), entries_before);

  // Around the edge: 0xFFFE is held in the node, 0xFFFF is not.
  for (int i = 0; i < 0xFFFD; i++) re->Incref();
  // The count was 1 before the loop, and 1 + 0xFFFD = 0xFFFE, the largest value kept in the node.
  // The next Incref creates the table entry and the Decref after it removes that entry again.
  EXPECT_EQ(re->Ref(), 0xFFFE);
  EXPECT_EQ(regexp_internal::OverflowRefCountEntries(), entries_before);
  re->Incref();
  EXPECT_EQ(re->Ref(), 0xFFFF);
  EXPECT_EQ(regexp_internal::OverflowRefCountEntries(), entries_before + 1);
  re->Decref();
  EXPECT_EQ(re->Ref(), 0xFFFE);
  EXPECT_EQ(regexp_internal::OverflowRefCountEntries(), entries_before);

  // A parent destroyed while its child's count is in the table releases the child correctly.
  for (int i = 0; i < 10; i++) re->Incref();
  Regexp* parent = Cat({re, Lit('b')});  // takes over one of the references
  // Moving a reference into the parent does not change the total: the 0xFFFE from above plus the
  // ten just added.
  EXPECT_EQ(re->Ref(), 0xFFFE + 10);
  // Stderr is captured because the release must also be silent, not only leave the right count.
  const std::string err = CaptureStderr([&] { parent->Decref(); });
  EXPECT_EQ(err, "");
  // Required before the loop, whose 0xFFFE + 8 releases end at exactly 1 only from this count. A
  // lower start could free the node inside the loop.
  REQUIRE_EQ(re->Ref(), 0xFFFE + 9);
  for (int i = 0; i < 0xFFFE + 8; i++) re->Decref();
  EXPECT_EQ(re->Ref(), 1);
  EXPECT_EQ(regexp_internal::OverflowRefCountEntries(), entries_before);
  re->Decref();
}

// The first parent takes over the original reference and the second gets the one added by Incref,
// so neither is left for the test to release. Printing the second tree after the first is gone
// shows that the shared part, down to the star's child, is still intact.
TEST_CASE("Destroying a shared subtree frees it only with its last owner") {
  Regexp* shared = Cat({Lit('x'), Regexp::Star(Lit('y'), kNone)});
  Regexp* a = Cat({Lit('a'), shared});
  Regexp* b = Alt({shared->Incref(), Lit('b')});
  EXPECT_EQ(shared->Ref(), 2);
  a->Decref();
  EXPECT_EQ(shared->Ref(), 1);
  EXPECT_EQ(b->ToString(), "xy*|b");
  b->Decref();
}

TEST_CASE("LiteralString keeps every rune as the array grows") {
  std::u32string text;
  for (int i = 0; i < 100; i++) text.push_back(U'a' + i % 26);
  // Besides the special cases 0, 1 and 2, the lengths sit on both sides of 8 and 16, so a rune
  // lost or misplaced while crossing those sizes shows up.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{8}, size_t{9}, size_t{16},
                   size_t{17}, size_t{100}}) {
    CAPTURE(n);
    Regexp* re = Str(std::u32string_view(text).substr(0, n));
    if (n == 0) {
      EXPECT_EQ(OpOf(re), kRegexpEmptyMatch);
    } else if (n == 1) {
      EXPECT_EQ(OpOf(re), kRegexpLiteral);
      EXPECT_EQ(re->rune(), text[0]);
    } else {
      EXPECT_EQ(OpOf(re), kRegexpLiteralString);
      REQUIRE_EQ(re->nrunes(), static_cast<int>(n));
      EXPECT(std::u32string(re->runes(), re->runes() + n) == text.substr(0, n));
    }
    re->Decref();
  }
}

// After the swap the variable names are crossed: star points to the node that now holds the
// string, and str to the one holding the star.
TEST_CASE("Swap exchanges the complete contents of two nodes") {
  Regexp* star = Regexp::Star(Lit('a'), kLazy);
  Regexp* str = Str(U"xyz", kFold);
  // Saved before the swap, to show below that the child pointer itself moved to the other node
  // instead of the child being copied.
  Regexp* child = star->sub()[0];
  star->Swap(str);
  EXPECT_EQ(OpOf(star), kRegexpLiteralString);
  EXPECT_EQ(star->parse_flags(), kFold);
  EXPECT_EQ(star->nrunes(), 3);
  EXPECT_EQ(star->nsub(), 0);
  EXPECT_EQ(OpOf(str), kRegexpStar);
  EXPECT_EQ(str->parse_flags(), kLazy);
  REQUIRE_EQ(str->nsub(), 1);
  EXPECT_EQ(str->sub()[0], child);
  EXPECT_EQ(str->ToString(), "a*?");
  EXPECT_EQ(star->ToString(), "[Xx][Yy][Zz]");
  star->Decref();
  str->Decref();
}

// The contents change places but the counts stay, because a count belongs to the holders of a
// node's address. Those 70,001 holders still point at big after it has become a string.
TEST_CASE("Swap leaves each node its own reference count, also one kept in the overflow table") {
  constexpr int kExtra = 70000;  // beyond the 16-bit field
  // Both directions are tried, so that the node with the table entry is once the object Swap is
  // called on and once its argument.
  for (bool big_first : {true, false}) {
    CAPTURE(big_first);
    const size_t entries_before = regexp_internal::OverflowRefCountEntries();
    Regexp* big = Lit('a');
    Regexp* small = Str(U"xyz");
    for (int i = 0; i < kExtra; i++) big->Incref();
    small->Incref();
    if (big_first) {
      big->Swap(small);
    } else {
      small->Swap(big);
    }
    EXPECT_EQ(OpOf(big), kRegexpLiteralString);
    EXPECT_EQ(OpOf(small), kRegexpLiteral);
    EXPECT_EQ(big->Ref(), kExtra + 1);
    EXPECT_EQ(small->Ref(), 2);
    // There is still exactly one entry, and the releases that follow must find it under big,
    // bringing the count from 70,001 to 1 and the table back to its former size.
    EXPECT_EQ(regexp_internal::OverflowRefCountEntries(), entries_before + 1);
    for (int i = 0; i < kExtra; i++) big->Decref();
    EXPECT_EQ(big->Ref(), 1);
    EXPECT_EQ(regexp_internal::OverflowRefCountEntries(), entries_before);
    small->Decref();
    EXPECT_EQ(small->Ref(), 1);
    big->Decref();
    small->Decref();
  }
}

// The trees are given as builders instead of nodes, so the table owns no references and each case
// creates and releases its own pair.
struct EqualCase {
  const char* name;
  std::function<Regexp*()> a;
  std::function<Regexp*()> b;
  bool equal;
};

// Which flags count depends on the operator: fold case for literals and strings, greediness for
// repetitions, kParseWasDollar for end of text. A literal differing only in kParseNonGreedy, or a
// begin-line node differing only in fold case, still compares equal.
TEST_CASE("Equal compares structure, flags that matter and operator data") {
  // Some pairs are chosen to agree in all but one respect. The deep trees differ only in their
  // last leaf, below an alternation, a concatenation, a star and another concatenation. The
  // classes in "class range count" both hold four runes, a to d against a, b, x and y, so counting
  // runes would not separate them.
  const EqualCase cases[] = {
      {"literals", [] { return Lit('a'); }, [] { return Lit('a'); }, true},
      {"literal runes", [] { return Lit('a'); }, [] { return Lit('b'); }, false},
      {"literal fold case", [] { return Lit('a'); }, [] { return Lit('a', kFold); }, false},
      {"literal ignores other flags", [] { return Lit('a'); }, [] { return Lit('a', kLazy); },
       true},
      {"strings", [] { return Str(U"abc"); }, [] { return Str(U"abc"); }, true},
      {"string runes", [] { return Str(U"abc"); }, [] { return Str(U"abd"); }, false},
      {"string lengths", [] { return Str(U"abc"); }, [] { return Str(U"ab"); }, false},
      {"string fold case", [] { return Str(U"ab", kFold); }, [] { return Str(U"ab"); }, false},
      {"operators", [] { return Lit('a'); }, [] { return Str(U"ab"); }, false},
      {"concat widths", [] { return Cat({Lit('a'), Lit('b')}); },
       [] { return Cat({Lit('a'), Lit('b'), Lit('c')}); }, false},
      {"concat child", [] { return Cat({Lit('a'), Lit('b')}); },
       [] { return Cat({Lit('a'), Lit('c')}); }, false},
      {"deep difference",
       [] { return Alt({Lit('a'), Cat({Lit('b'), Regexp::Star(Cat({Lit('c'), Lit('d')}), kNone)})}); },
       [] { return Alt({Lit('a'), Cat({Lit('b'), Regexp::Star(Cat({Lit('c'), Lit('e')}), kNone)})}); },
       false},
      {"deep equality",
       [] { return Alt({Lit('a'), Cat({Lit('b'), Regexp::Star(Cat({Lit('c'), Lit('d')}), kNone)})}); },
       [] { return Alt({Lit('a'), Cat({Lit('b'), Regexp::Star(Cat({Lit('c'), Lit('d')}), kNone)})}); },
       true},
      {"star greediness", [] { return Regexp::Star(Lit('a'), kNone); },
       [] { return Regexp::Star(Lit('a'), kLazy); }, false},
      {"star child", [] { return Regexp::Star(Lit('a'), kNone); },
       [] { return Regexp::Star(Lit('b'), kNone); }, false},
      {"plus vs star", [] { return Regexp::Plus(Lit('a'), kNone); },
       [] { return Regexp::Star(Lit('a'), kNone); }, false},
      {"repeat min", [] { return Regexp::Repeat(Lit('a'), kNone, 1, 3); },
       [] { return Regexp::Repeat(Lit('a'), kNone, 2, 3); }, false},
      {"repeat max", [] { return Regexp::Repeat(Lit('a'), kNone, 1, 3); },
       [] { return Regexp::Repeat(Lit('a'), kNone, 1, -1); }, false},
      {"repeat greediness", [] { return Regexp::Repeat(Lit('a'), kNone, 1, 3); },
       [] { return Regexp::Repeat(Lit('a'), kLazy, 1, 3); }, false},
      {"repeats", [] { return Regexp::Repeat(Lit('a'), kNone, 1, 3); },
       [] { return Regexp::Repeat(Lit('a'), kNone, 1, 3); }, true},
      {"capture index", [] { return Regexp::Capture(Lit('a'), kNone, 1); },
       [] { return Regexp::Capture(Lit('a'), kNone, 2); }, false},
      {"captures", [] { return Regexp::Capture(Lit('a'), kNone, 1); },
       [] { return Regexp::Capture(Lit('a'), kNone, 1); }, true},
      {"end text", [] { return Op(kRegexpEndText); }, [] { return Op(kRegexpEndText); }, true},
      {"end text was dollar", [] { return Op(kRegexpEndText); },
       [] { return Op(kRegexpEndText, Regexp::kParseWasDollar); }, false},
      {"begin line", [] { return Op(kRegexpBeginLine); },
       [] { return Op(kRegexpBeginLine, kFold); }, true},
      {"classes", [] { return ClassNode({{'a', 'c'}}); }, [] { return ClassNode({{'a', 'c'}}); },
       true},
      {"class ranges", [] { return ClassNode({{'a', 'c'}}); },
       [] { return ClassNode({{'b', 'd'}}); }, false},
      {"class range count", [] { return ClassNode({{'a', 'd'}}); },
       [] { return ClassNode({{'a', 'b'}, {'x', 'y'}}); }, false},
      {"have match", [] { return Regexp::HaveMatch(1, kNone); },
       [] { return Regexp::HaveMatch(1, kNone); }, true},
      {"have match id", [] { return Regexp::HaveMatch(1, kNone); },
       [] { return Regexp::HaveMatch(2, kNone); }, false},
  };
  for (const EqualCase& c : cases) {
    CAPTURE(std::string(c.name));
    Regexp* a = c.a();
    Regexp* b = c.b();
    // The result must not depend on the order of the arguments, and a tree must equal itself,
    // whichever way the pair compares.
    EXPECT_EQ(Regexp::Equal(a, b), c.equal);
    EXPECT_EQ(Regexp::Equal(b, a), c.equal);
    EXPECT(Regexp::Equal(a, a));
    a->Decref();
    b->Decref();
  }

  Regexp* a = Lit('a');
  EXPECT(Regexp::Equal(nullptr, nullptr));
  EXPECT_FALSE(Regexp::Equal(a, nullptr));
  EXPECT_FALSE(Regexp::Equal(nullptr, a));
  a->Decref();
}

TEST_CASE("Equal logs an operator it does not know and compares unequal") {
  // The operators end with kRegexpHaveMatch at 21, so 22 is the first number without a meaning.
  // Both nodes carry it, so a difference in operator cannot be what makes them unequal.
  Regexp* a = Op(static_cast<RegexpOp>(22));
  Regexp* b = Op(static_cast<RegexpOp>(22));
  // Preset to the opposite of the expected answer, so false can only come from the call.
  bool equal = true;
  const std::string err = CaptureStderr([&] { equal = Regexp::Equal(a, b); });
  EXPECT_FALSE(equal);
  EXPECT_NE(err.find("Unexpected op in Regexp::Equal: 22"), std::string::npos);
  a->Decref();
  b->Decref();
}

TEST_CASE("NumCaptures counts capture nodes") {
  // Nodes are counted, wherever they stand: one directly in the concatenation, two nested under a
  // star, and one in an alternation around an empty match.
  Regexp* re = Cat({Regexp::Capture(Lit('a'), kNone, 1),
                    Regexp::Star(Regexp::Capture(Regexp::Capture(Lit('b'), kNone, 3), kNone, 2),
                                 kNone),
                    Alt({Lit('c'), Regexp::Capture(Op(kRegexpEmptyMatch), kNone, 4)})});
  EXPECT_EQ(re->NumCaptures(), 4);
  re->Decref();
  re = Str(U"abc");
  EXPECT_EQ(re->NumCaptures(), 0);
  re->Decref();
}

TEST_CASE("RequiredPrefix takes the literal after leading begin-text anchors") {
  std::string prefix = "stale";
  bool foldcase = true;
  Regexp* suffix = nullptr;

  // ^abc in one-line mode.
  const F one_line = Regexp::kParseOneLine;
  Regexp* re = Cat({Op(kRegexpBeginText, one_line), Str(U"abc", one_line)}, one_line);
  // Nothing follows the literal here, so the suffix is a new empty match, which the test must
  // release like any other suffix.
  REQUIRE(re->RequiredPrefix(&prefix, &foldcase, &suffix));
  EXPECT_EQ(prefix, "abc");
  EXPECT_FALSE(foldcase);
  REQUIRE(suffix != nullptr);
  EXPECT_EQ(OpOf(suffix), kRegexpEmptyMatch);
  EXPECT_EQ(suffix->parse_flags(), one_line);
  suffix->Decref();
  re->Decref();

  // Two anchors, a fold-case literal and two remaining children.
  Regexp* b = Lit('b');
  Regexp* star = Regexp::Star(Lit('c'), kNone);
  // The concatenation's kLazy differs from the flags of its children, so the check on the suffix
  // shows that a rebuilt concatenation takes its flags from the original one.
  re = Cat({Op(kRegexpBeginText), Op(kRegexpBeginText), Lit('a', kFold), b, star}, kLazy);
  REQUIRE(re->RequiredPrefix(&prefix, &foldcase, &suffix));
  EXPECT_EQ(prefix, "a");
  EXPECT(foldcase);
  REQUIRE_EQ(OpOf(suffix), kRegexpConcat);
  EXPECT_EQ(suffix->parse_flags(), kLazy);
  REQUIRE_EQ(suffix->nsub(), 2);
  EXPECT_EQ(suffix->sub()[0], b);
  EXPECT_EQ(suffix->sub()[1], star);
  // The remaining children are shared, not copied: one reference is the original tree's and the
  // other the suffix's, and releasing the suffix gives the second one back.
  EXPECT_EQ(b->Ref(), 2);
  suffix->Decref();
  EXPECT_EQ(b->Ref(), 1);

  // One remaining child is the suffix itself.
  re->Decref();
  // The former star went with the tree released just above, so the variable is set to a fresh node
  // while the new tree is being built.
  re = Cat({Op(kRegexpBeginText), Str(U"xy"), star = Regexp::Star(Lit('c'), kNone)});
  REQUIRE(re->RequiredPrefix(&prefix, &foldcase, &suffix));
  EXPECT_EQ(suffix, star);
  EXPECT_EQ(star->Ref(), 2);
  suffix->Decref();
  re->Decref();

  // Bytes follow the node's encoding.
  re = Cat({Op(kRegexpBeginText), Str(U"\u00e9\u20ac")});
  REQUIRE(re->RequiredPrefix(&prefix, &foldcase, &suffix));
  EXPECT_EQ(prefix, "\xC3\xA9\xE2\x82\xAC");
  suffix->Decref();
  re->Decref();
  // Only the literal carries kParseLatin1, not the concatenation, so it is the literal's own flag
  // that selects one byte for U+00E9 instead of the two bytes of UTF-8.
  re = Cat({Op(kRegexpBeginText), Str(U"\u00e9x", Regexp::kParseLatin1)});
  REQUIRE(re->RequiredPrefix(&prefix, &foldcase, &suffix));
  // The hex escape ends before the x, which is not a hex digit, so this is two bytes.
  EXPECT_EQ(prefix, "\xE9x");
  suffix->Decref();
  re->Decref();

  // No prefix: the outputs are cleared.
  const std::function<Regexp*()> without[] = {
      [] { return Str(U"abc"); },
      [] { return Cat({Str(U"abc"), Op(kRegexpBeginText)}); },
      [] { return Cat({Op(kRegexpBeginText), Op(kRegexpBeginText)}); },
      [] { return Cat({Op(kRegexpBeginText), Regexp::Star(Lit('a'), kNone)}); },
      [] { return Cat({Op(kRegexpBeginLine), Lit('a')}); },
  };
  for (const auto& build : without) {
    re = build();
    prefix = "stale";
    foldcase = true;
    // Any non-null pointer would do here. No reference is taken, so nothing is lost when the call
    // clears it.
    suffix = re;
    EXPECT_FALSE(re->RequiredPrefix(&prefix, &foldcase, &suffix));
    EXPECT_EQ(prefix, "");
    EXPECT_FALSE(foldcase);
    EXPECT(suffix == nullptr);
    re->Decref();
  }
}

// Unlike RequiredPrefix, this one refuses a tree that starts with a begin-text anchor and returns
// no suffix. A star gives no prefix because it can match without any a, and an alternation of a
// and b gives none either.
TEST_CASE("RequiredPrefixForAccel looks through leading captures") {
  struct Case {
    std::function<Regexp*()> build;
    bool found;
    std::string prefix;
    bool foldcase;
  };
  const Case cases[] = {
      {[] { return Str(U"abc", kFold); }, true, "abc", true},
      {[] { return Cat({Lit('a'), Op(kRegexpAnyChar)}); }, true, "a", false},
      {[] { return Regexp::Capture(Cat({Str(U"ab"), Op(kRegexpAnyChar)}), kNone, 1); }, true,
       "ab", false},
      {[] {
         return Cat({Regexp::Capture(Regexp::Capture(Lit(0x20AC), kNone, 2), kNone, 1),
                     Op(kRegexpAnyChar)});
       },
       true, "\xE2\x82\xAC", false},
      {[] { return Cat({Op(kRegexpBeginText), Str(U"abc")}); }, false, "", false},
      {[] { return Regexp::Star(Lit('a'), kNone); }, false, "", false},
      {[] { return Alt({Lit('a'), Lit('b')}); }, false, "", false},
  };
  for (const Case& c : cases) {
    Regexp* re = c.build();
    std::string prefix = "stale";
    bool foldcase = true;
    EXPECT_EQ(re->RequiredPrefixForAccel(&prefix, &foldcase), c.found);
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(foldcase, c.foldcase);
    re->Decref();
  }
}

TEST_CASE("ConvertRunesToBytes writes Latin-1 low bytes or UTF-8") {
  // The runes need one to four bytes in UTF-8, except the last, which lies just above the largest
  // code point 0x10FFFF and is written as U+FFFD, the bytes EF BF BD.
  const Rune runes[] = {'a', 0xE9, 0x1E9, 0x20AC, 0x1F600, 0x110000};
  std::string bytes = "stale";
  ConvertRunesToBytes(true, runes, 6, &bytes);
  // Only low bytes remain: 0x1E9 gives E9, 0x20AC gives AC, and the last two give zero. The
  // explicit length 6 is needed because a string built from the bare literal would stop at the
  // first zero byte.
  EXPECT_EQ(bytes, std::string("a\xE9\xE9\xAC\x00\x00", 6));
  ConvertRunesToBytes(false, runes, 6, &bytes);
  EXPECT_EQ(bytes, "a\xC3\xA9\xC7\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
  // With no runes the earlier contents must still go, which shows that the output is replaced and
  // not appended to.
  ConvertRunesToBytes(false, runes, 0, &bytes);
  EXPECT_EQ(bytes, "");
}

TEST_CASE("RegexpStatus texts") {
  // Spelled out again instead of read from kErrorStrings, so that a reordered or reworded table
  // entry fails the test.
  const char* const texts[] = {"no error",
                               "unexpected error",
                               "invalid escape sequence",
                               "invalid character class",
                               "invalid character class range",
                               "missing ]",
                               "missing )",
                               "unexpected )",
                               "trailing \\",
                               "no argument for repetition operator",
                               "invalid repetition size",
                               "bad repetition operator",
                               "invalid perl operator",
                               "invalid UTF-8",
                               "invalid named capture group"};
  for (int code = 0; code < 15; code++) {
    RegexpStatus status;
    status.set_code(static_cast<RegexpStatusCode>(code));
    EXPECT_EQ(status.Text(), texts[code]);
    EXPECT_EQ(status.ok(), code == 0);
  }

  RegexpStatus status;
  status.set_code(kStatusMissingBracket);
  status.set_error_arg("[a");
  EXPECT_EQ(status.Text(), "missing ]: [a");
  status.set_code(static_cast<RegexpStatusCode>(99));
  // An empty argument also drops the ": " separator, so the expected text is the bare message of
  // kStatusInternalError.
  status.set_error_arg("");
  EXPECT_EQ(status.Text(), "unexpected error");
  EXPECT_EQ(RegexpStatus::CodeText(static_cast<RegexpStatusCode>(-1)), "unexpected error");

  // The status owns the converted text its argument may point into.
  std::string* tmp = new std::string("converted");
  // From here the status owns the string and frees it, so the test must not delete it.
  status.set_tmp(tmp);
  status.set_code(kStatusBadEscape);
  status.set_error_arg(std::string_view(*tmp).substr(0, 4));
  EXPECT_EQ(status.Text(), "invalid escape sequence: conv");
  // This frees "converted", into which the error argument still points, so Text() must not be
  // called after it. The new string is freed by the destructor.
  status.set_tmp(new std::string("replaced"));
}

}  // namespace
}  // namespace rex
