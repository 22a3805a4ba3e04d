// Building trees: the node factory, the tree under construction in one rule (`ASTPair`) and the
// argument list of `make` (`ASTArray`).
//
// The factory keeps one node maker per token type; every entry is the default maker (plain
// `CommonAST` nodes). Types beyond the table are not allowed: callers size it with
// `setMaxNodeType` for their largest type first.
#ifndef LLK_AST_FACTORY_H_
#define LLK_AST_FACTORY_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "llk/ast.h"
#include "llk/ref_count.h"
#include "llk/token.h"

namespace llk {

// The tree under construction: `child` is the last child added, where the next one is linked.
struct ASTPair {
  // Moves `child` along next siblings to the last one.
  void advanceChildToEnd();

  RefAST root;
  RefAST child;
};

// A fixed-capacity list of nodes for `ASTFactory::make`.
class ASTArray {
 public:
  explicit ASTArray(int capacity);
  // Stores n at the next index; returns the array so calls chain. Must stay within capacity.
  ASTArray* add(const RefAST& n);

  int nodeCount = 0;
  std::vector<RefAST> nodes;
};

class ASTFactory {
 public:
  struct NodeMaker {
    const char* nodeTypeName;
    RefAST (*maker)();
  };

  // Makers for types 0 to 3.
  ASTFactory();
  ASTFactory(const ASTFactory&) = delete;
  ASTFactory& operator=(const ASTFactory&) = delete;
  virtual ~ASTFactory();

  // A node of type 0.
  virtual RefAST create();
  // A node from the maker of type t, initialised with t and txt.
  RefAST create(int t, const std::string& txt);
  // A node from the maker of the token's type, initialised from the token.
  RefAST create(const RefCount<Token>& token);

  // Links c as the pair's root, or as the next child after the pair's last child.
  void addASTChild(ASTPair& pair, const RefAST& c);
  // Makes r the pair's root, the old root and its siblings becoming r's last children.
  void makeASTRoot(ASTPair& pair, const RefAST& r);
  // The first element (its old children dropped) becomes the parent of the others that are not
  // null; with a null first element the first non-null one becomes the root and the rest its
  // siblings. Returns the root.
  RefAST make(std::initializer_list<RefAST> nodes);
  // make of the array's nodes; takes ownership of the array and destroys it.
  RefAST make(ASTArray* nodes);

  // Extends the maker table to t + 1 entries; never shrinks it.
  void setMaxNodeType(int t);
  size_t nodeMakerCount() const { return nodeMakers.size(); }

 private:
  RefAST Make(const RefAST* nodes, size_t count);
  const NodeMaker& MakerOf(int t) const;

  NodeMaker defaultMaker;
  std::vector<const NodeMaker*> nodeMakers;
};

}  // namespace llk

#endif  // LLK_AST_FACTORY_H_
