// The node implementations: `BaseAST` links children and siblings and answers the comparisons and
// printing; `CommonAST` adds a type and a text and is the node of every tree built here;
// `ASTNULLType` is the tree walker's null node, which must be held in a permanent record.
#ifndef LLK_COMMON_AST_H_
#define LLK_COMMON_AST_H_

#include <string>
#include <vector>

#include "llk/ast.h"
#include "llk/ref_count.h"
#include "llk/token.h"

namespace llk {

// Trees may be deep (a long operator chain nests one level per operator): printing and destroying
// walk them with explicit stacks, never recursing once per level.
class BaseAST : public AST {
 public:
  BaseAST() = default;
  BaseAST(const BaseAST&) = default;
  BaseAST& operator=(const BaseAST&) = delete;
  // Releases the children and siblings that only this node holds, unlinking them one by one.
  ~BaseAST() override;

  const char* typeName() const override;
  // Not clonable: says so on standard error and returns the null reference.
  RefAST clone() const override;
  bool equals(const RefAST& t) const override;
  bool equalsList(const RefAST& t) const override;
  bool equalsListPartial(const RefAST& t) const override;
  bool equalsTree(const RefAST& t) const override;
  bool equalsTreePartial(const RefAST& t) const override;
  std::vector<RefAST> findAll(const RefAST& t) override;
  std::vector<RefAST> findAllPartial(const RefAST& t) override;
  // Appends c (unless null) after the last child.
  void addChild(const RefAST& c) override;
  RefAST getFirstChild() const override;
  RefAST getNextSibling() const override;
  std::string getText() const override;
  int getType() const override;
  void setFirstChild(const RefAST& c) override;
  void setNextSibling(const RefAST& n) override;
  void setText(const std::string& txt) override;
  void setType(int type) override;
  // getText.
  std::string toString() const override;
  // This node's toStringTree, then the next sibling's toStringList.
  std::string toStringList() const override;
  // " ( text children... )" with children, " text" without.
  std::string toStringTree() const override;
  virtual void removeChildren();

 private:
  std::vector<RefAST> FindAll(const RefAST& t, bool partial);

  RefAST firstChild;
  RefAST nextSibling;
};

class CommonAST : public BaseAST {
 public:
  CommonAST() = default;

  const char* typeName() const override;
  // Same type and text; no children, no sibling.
  RefAST clone() const override;
  std::string getText() const override;
  int getType() const override;
  void setText(const std::string& txt) override;
  void setType(int t) override;
  void initialize(int t, const std::string& txt) override;
  void initialize(const RefAST& t) override;
  void initialize(const RefCount<Token>& t) override;

  // A new empty node in a new reference; the node factory's default maker.
  static RefAST factory();

 private:
  int type = 0;
  std::string text;
};

class ASTNULLType : public AST {
 public:
  const char* typeName() const override;
  RefAST clone() const override;
  bool equals(const RefAST& t) const override;
  bool equalsList(const RefAST& t) const override;
  bool equalsListPartial(const RefAST& t) const override;
  bool equalsTree(const RefAST& t) const override;
  bool equalsTreePartial(const RefAST& t) const override;
  std::vector<RefAST> findAll(const RefAST& t) override;
  std::vector<RefAST> findAllPartial(const RefAST& t) override;
  void addChild(const RefAST& c) override;
  RefAST getFirstChild() const override;
  RefAST getNextSibling() const override;
  std::string getText() const override;
  int getType() const override;
  void initialize(int t, const std::string& txt) override;
  void initialize(const RefAST& t) override;
  void initialize(const RefCount<Token>& t) override;
  void setFirstChild(const RefAST& c) override;
  void setNextSibling(const RefAST& n) override;
  void setText(const std::string& txt) override;
  void setType(int type) override;
  std::string toString() const override;
  std::string toStringList() const override;
  std::string toStringTree() const override;

 private:
  RefAST Self() const;
};

}  // namespace llk

#endif  // LLK_COMMON_AST_H_
