/*
 * Builds trees from nodes made through a table of makers indexed by token type. Each `create`
 * picks its maker through `MakerOf` and then fills in the node; rules link the nodes with
 * `addASTChild` and `makeASTRoot`, which keep `child` at the end of its sibling chain, while both
 * `make` forms end in `Make`. The table must cover a type before a node of that type is created.
 */
#include "llk/ast_factory.h"

#include <memory>

#include "core/log/check.h"
#include "llk/common_ast.h"

namespace llk {
namespace {

// Types 0 to 3 are the runtime's own (invalid, end of input, unused, null tree).
constexpr int kInitialNodeMakers = 4;

}  // namespace

void ASTPair::advanceChildToEnd() {
  if (!child) return;
  while (child->getNextSibling()) child = child->getNextSibling();
}

ASTArray::ASTArray(int capacity) : nodes(static_cast<size_t>(capacity)) {}

ASTArray* ASTArray::add(const RefAST& n) {
  CHECK(static_cast<size_t>(nodeCount) < nodes.size()) << "ASTArray holds only " << nodes.size();
  nodes[static_cast<size_t>(nodeCount++)] = n;
  return this;
}

// The table holds pointers to this object's own `defaultMaker`, so a member-wise copy would point
// into the factory it came from.
ASTFactory::ASTFactory()
    : defaultMaker{"CommonAST", &CommonAST::factory},
      nodeMakers(kInitialNodeMakers, &defaultMaker) {}

ASTFactory::~ASTFactory() = default;

const ASTFactory::NodeMaker& ASTFactory::MakerOf(int t) const {
  CHECK(t >= 0 && static_cast<size_t>(t) < nodeMakers.size())
      << "no node maker for type " << t << "; setMaxNodeType first";
  return *nodeMakers[static_cast<size_t>(t)];
}

RefAST ASTFactory::create() {
  RefAST node = MakerOf(0).maker();
  node->setType(0);
  return node;
}

RefAST ASTFactory::create(int t, const std::string& txt) {
  RefAST node = MakerOf(t).maker();
  node->initialize(t, txt);
  return node;
}

RefAST ASTFactory::create(const RefCount<Token>& token) {
  RefAST node = MakerOf(token->getType()).maker();
  node->initialize(token);
  return node;
}

// In an empty pair c becomes both root and `child`, so a second node becomes the root's sibling,
// not its child. Moving `child` past any siblings c brings keeps the next link from cutting them
// off.
void ASTFactory::addASTChild(ASTPair& pair, const RefAST& c) {
  if (!c) return;
  if (!pair.root) {
    pair.root = c;
  } else if (!pair.child) {
    pair.root->setFirstChild(c);
  } else {
    pair.child->setNextSibling(c);
  }
  pair.child = c;
  pair.advanceChildToEnd();
}

void ASTFactory::makeASTRoot(ASTPair& pair, const RefAST& r) {
  if (!r) return;
  r->addChild(pair.root);
  // The next child goes after the old root and its siblings. In an empty pair `child` stays null,
  // so the next child is linked as r's first.
  pair.child = pair.root;
  pair.advanceChildToEnd();
  pair.root = r;
}

RefAST ASTFactory::Make(const RefAST* nodes, size_t count) {
  if (count == 0) return RefAST();
  RefAST root = nodes[0];
  RefAST tail;
  if (root) root->setFirstChild(nullAST);
  for (size_t i = 1; i < count; ++i) {
    const RefAST& e = nodes[i];
    if (!e) continue;
    if (!root) {
      root = tail = e;
    } else if (!tail) {
      root->setFirstChild(e);
      tail = root->getFirstChild();
    } else {
      tail->setNextSibling(e);
      tail = tail->getNextSibling();
    }
    while (tail->getNextSibling()) tail = tail->getNextSibling();
  }
  return root;
}

RefAST ASTFactory::make(std::initializer_list<RefAST> nodes) {
  return Make(nodes.begin(), nodes.size());
}

RefAST ASTFactory::make(ASTArray* nodes) {
  const std::unique_ptr<ASTArray> owned(nodes);
  // This passes the capacity, not `nodeCount`; slots never filled are null, and `Make` skips them
  // after the first.
  return Make(owned->nodes.data(), owned->nodes.size());
}

void ASTFactory::setMaxNodeType(int t) {
  if (t < 0) return;
  const size_t wanted = static_cast<size_t>(t) + 1;
  if (nodeMakers.size() < wanted) nodeMakers.resize(wanted, &defaultMaker);
}

}  // namespace llk
