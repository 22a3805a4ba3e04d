#include "rex/walker.h"

#include <algorithm>
#include <string>

#include "rex/internal/test_util.h"
#include "rex/regexp.h"
#include "testing/test.h"

namespace rex {
namespace {

using namespace testing_util;

// Records the calls it receives. Values are depths: a node's pre-visit value is its parent's plus
// one, and its result is the deepest of its own value and its children's.
class RecordingWalker : public Regexp::Walker<int> {
 public:
  int PreVisit(Regexp* re, int parent_arg, bool* stop) override {
    pre_visits++;
    trace += "<" + Name(re);
    if (re == stop_at) *stop = true;
    return parent_arg + 1;
  }
  int PostVisit(Regexp* re, int, int pre_arg, int* child_args, int nchild_args) override {
    post_visits++;
    last_nchild_args = nchild_args;
    trace += ">" + Name(re);
    int deepest = pre_arg;
    for (int i = 0; i < nchild_args; i++) deepest = std::max(deepest, child_args[i]);
    return deepest;
  }
  int Copy(int arg) override {
    copies++;
    return arg;
  }
  int ShortVisit(Regexp* re, int parent_arg) override {
    short_visits++;
    trace += "!" + Name(re);
    return parent_arg;
  }

  static std::string Name(Regexp* re) {
    if (re->op() == kRegexpLiteral) return std::string(1, static_cast<char>(re->rune()));
    return "#" + std::to_string(static_cast<int>(re->op()));
  }

  Regexp* stop_at = nullptr;
  int pre_visits = 0;
  int post_visits = 0;
  int copies = 0;
  int short_visits = 0;
  int last_nchild_args = -1;
  std::string trace;
};

TEST_CASE("A walk of a leaf pre-visits and post-visits it once") {
  Regexp* re = Lit('a');
  RecordingWalker w;
  EXPECT_EQ(w.Walk(re, 10), 11);
  EXPECT_EQ(w.pre_visits, 1);
  EXPECT_EQ(w.post_visits, 1);
  EXPECT_EQ(w.last_nchild_args, 0);
  EXPECT_FALSE(w.stopped_early());
  re->Decref();
}

TEST_CASE("A walk visits in post-order and passes values down and up") {
  // a(?:b|c*)d: depth 4 at c.
  Regexp* re = Cat({Lit('a'), Alt({Lit('b'), Regexp::Star(Lit('c'), Regexp::kParseNoFlags)}),
                    Lit('d')});
  RecordingWalker w;
  EXPECT_EQ(w.Walk(re, 0), 4);
  EXPECT_EQ(w.trace, "<#5<a>a<#6<b>b<#7<c>c>#7>#6<d>d>#5");
  re->Decref();
}

TEST_CASE("The copy shortcut walks a repeated child once") {
  Regexp* x = Regexp::Star(Lit('x'), Regexp::kParseNoFlags);
  Regexp* re = Cat({x, x->Incref(), x->Incref()});

  RecordingWalker with_copy;
  EXPECT_EQ(with_copy.Walk(re, 0), 3);
  EXPECT_EQ(with_copy.pre_visits, 3);  // the concatenation, the star once, its literal
  EXPECT_EQ(with_copy.copies, 2);

  RecordingWalker without_copy;
  EXPECT_EQ(without_copy.WalkExponential(re, 0, 100), 3);
  EXPECT_EQ(without_copy.pre_visits, 7);
  EXPECT_EQ(without_copy.copies, 0);

  // Only neighbours are shortcut: x y x walks x twice.
  Regexp* second = Cat({x->Incref(), Lit('y'), x->Incref()});
  RecordingWalker apart;
  apart.Walk(second, 0);
  EXPECT_EQ(apart.copies, 0);
  EXPECT_EQ(apart.pre_visits, 6);
  second->Decref();
  re->Decref();
}

TEST_CASE("A spent budget turns the remaining visits into short visits") {
  Regexp* re = Cat({Lit('a'), Lit('b')});
  RecordingWalker w;
  EXPECT_EQ(w.WalkExponential(re, 0, 1), 1);  // the concatenation's post-visit value
  EXPECT(w.stopped_early());
  EXPECT_EQ(w.trace, "<#5!a!b>#5");

  // The flag is cleared by the next walk.
  EXPECT_EQ(w.Walk(re, 0), 2);
  EXPECT_FALSE(w.stopped_early());

  // A budget of zero short-visits the root itself.
  RecordingWalker none;
  EXPECT_EQ(none.WalkExponential(re, 5, 0), 5);
  EXPECT_EQ(none.trace, "!#5");
  EXPECT(none.stopped_early());
  re->Decref();
}

TEST_CASE("A pre-visit that stops skips the node's children and post-visit") {
  Regexp* inner = Cat({Lit('b'), Lit('c')});
  Regexp* re = Cat({Lit('a'), inner, Lit('d')});
  RecordingWalker w;
  w.stop_at = inner;
  EXPECT_EQ(w.Walk(re, 0), 2);  // inner's pre-visit value is its result
  EXPECT_EQ(w.trace, "<#5<a>a<#5<d>d>#5");
  re->Decref();
}

TEST_CASE("A walk of null logs and returns the top argument") {
  RecordingWalker w;
  int result = 0;
  const std::string err = CaptureStderr([&] { result = w.Walk(nullptr, 42); });
  EXPECT_EQ(result, 42);
  EXPECT_NE(err.find("Walk NULL"), std::string::npos);
  EXPECT_EQ(w.pre_visits, 0);
}

}  // namespace
}  // namespace rex
