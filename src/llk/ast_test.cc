/*
 * Tests how trees are built, compared, searched, printed and freed, and how bit sets read their
 * tables. Many cases build nodes through `Trees` and check the printed form, where a leaf is a
 * space and its text, and a parent is wrapped with its children as in ` ( + a b )`. Lifetime cases
 * use `CountedNode`, whose constructor and destructor move a counter owned by the test, so a
 * leaked node leaves that counter above 0.
 */
#include "llk/ast.h"

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "llk/ast_factory.h"
#include "llk/bit_set.h"
#include "llk/common_ast.h"
#include "llk/token.h"
#include "testing/test.h"

namespace llk {
namespace {

constexpr int kId = 37;
constexpr int kPlus = 59;
constexpr int kMul = 61;

class Trees {
 public:
  // Gives the table 73 entries, enough for the largest type the helper uses, 61; without this the
  // factory's range check would fail for 37 already.
  Trees() { factory.setMaxNodeType(72); }
  RefAST N(const std::string& text) {
    // The text alone decides the type, so two nodes made here with the same text are also equal in
    // type.
    return factory.create(text == "+" ? kPlus : text == "*" ? kMul : kId, text);
  }
  // text over children
  RefAST T(const std::string& text, std::initializer_list<RefAST> children) {
    RefAST root = N(text);
    for (const RefAST& c : children) root->addChild(c);
    return root;
  }
  ASTFactory factory;
};

// A node that counts live instances.
class CountedNode : public CommonAST {
 public:
  // The counter is borrowed and must outlive every node, because the destructor writes to it.
  explicit CountedNode(int* live) : live_(live) { ++*live_; }
  ~CountedNode() override { --*live_; }

 private:
  int* live_;
};

TEST_CASE("make turns its first element into the parent of the others") {
  Trees t;
  RefAST a = t.N("a");
  RefAST b = t.N("b");
  // With a null first element a becomes the root and b its sibling, so the result prints as a list
  // without parentheses.
  RefAST first = t.factory.make({nullAST, a, b});
  EXPECT(first == a);
  EXPECT(a->getNextSibling() == b);
  EXPECT_FALSE(static_cast<bool>(a->getFirstChild()));
  EXPECT_EQ(first->toStringList(), " a b");

  RefAST x = t.N("x");
  x->setNextSibling(t.N("y"));
  x->getNextSibling()->setNextSibling(t.N("z"));
  // x arrives with y and z already chained to it, and all three become children of the plus node.
  EXPECT_EQ(t.factory.make({t.N("+"), x})->toStringTree(), " ( + x y z )");

  RefAST reused = t.T("r", {t.N("old")});  // a node reused as a root loses its old children
  EXPECT_EQ(t.factory.make({reused, t.N("n")})->toStringTree(), " ( r n )");
  EXPECT_FALSE(static_cast<bool>(t.factory.make({})));

  ASTArray* array = new ASTArray(3);
  array->add(t.N("*"))->add(t.N("p"))->add(t.N("q"));
  // `make` destroys the array, so the test must not delete or use it afterwards.
  EXPECT_EQ(t.factory.make(array)->toStringTree(), " ( * p q )");
}

TEST_CASE("Pairs link children and roots as rules build them") {
  Trees t;
  ASTPair pair;
  t.factory.addASTChild(pair, nullAST);
  EXPECT_FALSE(static_cast<bool>(pair.root));
  // There is no old root to take over, so r stays a leaf and `child` stays null.
  t.factory.makeASTRoot(pair, t.N("r"));
  EXPECT_EQ(pair.root->toStringTree(), " r");
  EXPECT_FALSE(static_cast<bool>(pair.child));

  ASTPair sum;  // 'a + b * c' as a rule would build it
  t.factory.addASTChild(sum, t.N("a"));
  // The plus node takes a as its child and `child` stays on a, so the product added later lands
  // beside a.
  t.factory.makeASTRoot(sum, t.N("+"));
  ASTPair product;
  t.factory.addASTChild(product, t.N("b"));
  t.factory.makeASTRoot(product, t.N("*"));
  t.factory.addASTChild(product, t.N("c"));
  // Only the product's root is linked; b and c come along as its children, and `child` stops at
  // the `*` node because the walk follows siblings, not children.
  t.factory.addASTChild(sum, product.root);
  t.factory.addASTChild(sum, nullAST);
  EXPECT_EQ(sum.root->toStringTree(), " ( + a ( * b c ) )");
  EXPECT_EQ(sum.child->getText(), "*");
}

TEST_CASE("Trees compare whole, partially and as sibling lists") {
  Trees t;
  const RefAST tree = t.T("+", {t.N("a"), t.N("b")});
  const RefAST a_then_b = t.N("a");
  a_then_b->setNextSibling(t.N("b"));
  // The comparisons run while the table is built. In the partial rows it is the argument that may
  // be the smaller tree: a prefix or null passes, an extra child fails.
  const struct {
    const char* what;
    bool got;
    bool want;
  } cases[] = {
      {"equal trees", tree->equalsTree(t.T("+", {t.N("a"), t.N("b")})), true},
      {"missing child", tree->equalsTree(t.T("+", {t.N("a")})), false},
      {"extra child", tree->equalsTree(t.T("+", {t.N("a"), t.N("b"), t.N("c")})), false},
      {"leaf against parent", t.N("+")->equalsTree(tree), false},
      {"other text", tree->equalsTree(t.T("+", {t.N("a"), t.N("c")})), false},
      {"partial prefix", tree->equalsTreePartial(t.T("+", {t.N("a")})), true},
      {"partial of null", tree->equalsTreePartial(nullAST), true},
      {"partial with extra", tree->equalsTreePartial(t.T("+", {t.N("a"), t.N("b"), t.N("c")})),
       false},
      {"list longer than other", a_then_b->equalsList(t.N("a")), false},
      {"partial list longer than other", a_then_b->equalsListPartial(t.N("a")), true},
      {"list against null", a_then_b->equalsList(nullAST), false},
      {"equals null", tree->equals(nullAST), false},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST_CASE("findAll lists matches depth first, a node before its descendants") {
  Trees t;
  const RefAST outer_a = t.N("a");
  const RefAST inner_a = t.N("a");
  const RefAST tree = t.T("+", {outer_a, t.T("*", {inner_a, t.N("b")})});
  const std::vector<RefAST> found = tree->findAll(t.N("a"));
  REQUIRE_EQ(found.size(), 2u);
  EXPECT(found[0] == outer_a);
  EXPECT(found[1] == inner_a);
  EXPECT(tree->findAll(nullAST).empty());
  // A lone `*` matches the node that has children, since the pattern's child chain may end early;
  // `findAll` would want the children to agree too.
  EXPECT_EQ(tree->findAllPartial(t.N("*")).size(), 1u);
  EXPECT_EQ(tree->findAllPartial(t.T("+", {t.N("a")})).size(), 1u);
}

TEST_CASE("A tree goes with its last root reference") {
  int live = 0;
  {
    RefAST root(new CountedNode(&live));
    root->addChild(RefAST(new CountedNode(&live)));
    RefAST child = root->getFirstChild();
    child->setNextSibling(RefAST(new CountedNode(&live)));
    // References made from the plain pointer share the node's one record.
    RefAST again(root.get());
    EXPECT_EQ(live, 3);
    // This only lowers the shared count from 2 to 1. The root goes when `again` is cleared, which
    // also drops its link to the child.
    root = nullAST;
    again = nullAST;
    EXPECT_EQ(live, 2);  // child still referenced; its sibling through it
  }
  EXPECT_EQ(live, 0);
}

TEST_CASE("A node made with its record is shared and goes with its last reference, once") {
  int live = 0;
  {
    // `Make` returns a record whose count is already 1, and `Adopt` takes over that count without
    // adding to it; counting up here would keep the node alive for good.
    RefAST root(RefAST::Adopt{}, ASTRef::Make<CountedNode>(&live));
    root->addChild(RefAST(RefAST::Adopt{}, ASTRef::Make<CountedNode>(&live)));
    RefAST child = root->getFirstChild();
    // This node has a separate record, so the tree mixes both kinds of allocation and each must be
    // freed in its own way.
    child->setNextSibling(RefAST(new CountedNode(&live)));
    RefAST again(root.get());
    EXPECT_EQ(root.use_count(), 2u);
    EXPECT_EQ(live, 3);
    root = nullAST;
    EXPECT_EQ(live, 3);
    again = nullAST;
    EXPECT_EQ(live, 2);  // child still referenced; its sibling through it
    // The root's link to the child went with the root, leaving only the local reference.
    EXPECT_EQ(child.use_count(), 1u);
  }
  EXPECT_EQ(live, 0);
  const RefAST made = CommonAST::factory();
  made->setText("n");
  EXPECT_EQ(made->getText(), "n");
  EXPECT_EQ(made.use_count(), 1u);
}

TEST_CASE("Nodes copy type and text; the null node is permanent and answers for itself") {
  Trees t;
  const RefAST plus = t.T("+", {t.N("a")});
  const RefAST copy = plus->clone();
  // Only the node is copied, so the clone prints without the child a.
  EXPECT_EQ(copy->toStringTree(), " +");
  EXPECT_EQ(copy->getType(), kPlus);
  EXPECT(copy.get() != plus.get());

  RefCount<Token> token(new CommonToken(kId, "tok"));
  EXPECT_EQ(t.factory.create(token)->toStringTree(), " tok");
  EXPECT_EQ(t.factory.create()->getType(), 0);

  static ASTNULLType null_node;
  // The record must exist before `null_ref` is made: its constructor sets the node's back
  // reference, which `getRef` then finds. Otherwise `getRef` would make a counted record that
  // later deletes a static object.
  static ASTRef null_record(&null_node, /*permanent=*/true);
  const RefAST null_ref(&null_node);
  EXPECT(null_ref->getFirstChild() == null_ref);
  EXPECT(null_ref->getNextSibling() == null_ref);
  EXPECT_EQ(null_ref->getType(), kNullTreeLookahead);
  EXPECT_EQ(null_ref->toStringTree(), "<ASTNULL>");
  EXPECT_FALSE(null_ref->equals(null_ref));
  // The references made above left the count untouched.
  EXPECT_EQ(null_record.count, ASTRef::kPermanent);
}

// Carries the input to the thread and the results back, so that the checks run in the starting
// thread. `live_after` stays -1 if the thread never reaches its end.
struct DeepTreeJob {
  int depth = 0;
  int live = 0;
  size_t text_size = 0;
  std::string text_start, text_end;
  int live_after = -1;
};

// A chain `depth` levels deep (each node the only child of the one above, with one leaf sibling),
// printed and dropped.
void* BuildPrintAndDropDeepTree(void* arg) {
  auto* job = static_cast<DeepTreeJob*>(arg);
  {
    RefAST root(new CountedNode(&job->live));
    root->setText("r");
    RefAST parent = root;
    for (int level = 1; level < job->depth; ++level) {
      RefAST child(new CountedNode(&job->live));
      child->setText("n");
      RefAST leaf(new CountedNode(&job->live));
      leaf->setText("x");
      child->setNextSibling(leaf);
      parent->setFirstChild(child);
      parent = child;
    }
    // Leaves `root` as the sole outside reference into the tree, so its destructor at the end of
    // the block takes down the whole chain.
    parent = nullAST;
    const std::string text = root->toStringTree();
    job->text_size = text.size();
    job->text_start = text.substr(0, 12);
    job->text_end = text.substr(text.size() - 12);
  }
  // Read after the block, once the root's destructor has run.
  job->live_after = job->live;
  return nullptr;
}

TEST_CASE("Deep trees print and go without recursing once per level (small stack)") {
  DeepTreeJob job;
  job.depth = 200000;
  pthread_attr_t attributes;
  REQUIRE_EQ(pthread_attr_init(&attributes), 0);
  // A stack of 262144 bytes for 200000 levels leaves little more than one byte per level, so
  // printing or freeing with a call per level would overflow it.
  REQUIRE_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  REQUIRE_EQ(pthread_create(&thread, &attributes, &BuildPrintAndDropDeepTree, &job), 0);
  // `job` lives on this stack and is written by the thread, so it is read only after the join.
  REQUIRE_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(job.text_start, " ( r ( n ( n");
  EXPECT_EQ(job.text_end, " x ) x ) x )");
  // " ( r", then per inner level " ( n" or " n" and " x", and " )" for each node with a child.
  const size_t levels = 200000;
  // For 200000 levels this is 4 + 799992 + 2 + 399998 + 399998 = 1599994 characters. The deepest
  // node has no child, so it prints as ` n` without parentheses.
  EXPECT_EQ(job.text_size, 4 + (levels - 2) * 4 + 2 + (levels - 1) * 2 + (levels - 1) * 2);
  EXPECT_EQ(job.live_after, 0);
}

TEST_CASE("Dropping a tree leaves a subtree held elsewhere whole") {
  int live = 0;
  RefAST kept;
  {
    RefAST root(new CountedNode(&live));
    root->setText("r");
    RefAST middle(new CountedNode(&live));
    middle->setText("m");
    RefAST below(new CountedNode(&live));
    below->setText("b");
    RefAST sibling(new CountedNode(&live));
    sibling->setText("s");
    middle->setFirstChild(below);
    middle->setNextSibling(sibling);
    root->setFirstChild(middle);
    EXPECT_EQ(root->toStringList(), " ( r ( m b ) s )");
    // A second reference to the middle node, which outlives the block and so the root.
    kept = middle;
  }
  EXPECT_EQ(live, 3);  // the root went; the middle node keeps its child and its sibling
  EXPECT_EQ(kept->toStringList(), " ( m b ) s");
  kept = nullAST;
  EXPECT_EQ(live, 0);
}

TEST_CASE("The node factory grows its maker table and never shrinks it") {
  ASTFactory factory;
  EXPECT_EQ(factory.nodeMakerCount(), 4u);
  factory.setMaxNodeType(72);
  EXPECT_EQ(factory.nodeMakerCount(), 73u);
  factory.setMaxNodeType(10);
  EXPECT_EQ(factory.nodeMakerCount(), 73u);
  // 72 is the last valid index of a table with 73 entries.
  const RefAST n = factory.create(72, "last");
  EXPECT_EQ(n->getType(), 72);
  EXPECT_EQ(n->typeName(), std::string("CommonAST"));
}

TEST_CASE("BitSet counts 32 bits per table word and nothing beyond its width") {
  // The word 2 has only bit 1 set, so the sole member is 1; four words give 4 * 32 = 128 values.
  const uint64_t words[] = {2, 0, 0, 0};
  const BitSet one(words, 4);
  EXPECT_EQ(one.size(), 128u);
  EXPECT_EQ(one.toArray(), std::vector<unsigned>{1});
  EXPECT_FALSE(one.member(static_cast<unsigned>(-1)));

  // The high half of each word is ignored.
  const uint64_t high[] = {0xFFFFFFFF00000001ULL, 0x8000000000000000ULL | (1u << 31)};
  EXPECT_EQ(BitSet(high, 2).toArray(), (std::vector<unsigned>{0, 63}));

  const BitSet empty;
  EXPECT_EQ(empty.size(), 64u);
  // 64 is the first value past the default width.
  EXPECT_FALSE(empty.member(64));
  EXPECT(empty.toArray().empty());
}

}  // namespace
}  // namespace llk
