// Syntax-tree nodes and the counted references through which trees are passed.
//
// Trees are child-sibling trees: every node has a first child and a next sibling. Each node has at
// most one shared reference record (`ASTRef`), reached through the node's `backRef`, so all
// references to a node, however made, count the same record; the record owns the node, and when
// the last reference goes the node is destroyed and releases its child and sibling in turn, so a
// whole tree goes with its last root reference. A record whose count is all ones is permanent:
// never counted, never freed (the tree walker's shared null node). `ASTRef::Make` builds a node
// inside its record's allocation; the record's `release` then destroys both at once.
//
// Not thread-safe: counts are plain integers and trees belong to one compilation. Permanent
// records are never written, which is what makes sharing them safe.
#ifndef LLK_AST_H_
#define LLK_AST_H_

#include <string>
#include <utility>
#include <vector>

#include "llk/ref_count.h"
#include "llk/token.h"

namespace llk {

class AST;

// The shared reference record of one node.
class ASTRef {
 public:
  static constexpr unsigned kPermanent = ~0u;

  // Count 1, or permanent; `node` (when not null and without one) takes this as its record.
  ASTRef(AST* node, bool permanent = false);
  ASTRef(const ASTRef&) = delete;
  ASTRef& operator=(const ASTRef&) = delete;
  // Destroys the node, unless the record is permanent.
  ~ASTRef();

  // The record of `node`, counted up (unless permanent), or a new record with count 1; null for
  // null.
  static ASTRef* getRef(AST* node);
  // A new node of type N made from `args`, in one allocation with its record, count 1.
  template <class N, class... Args>
  static ASTRef* Make(Args&&... args);
  // Destroys a record whose count has dropped to 0, and its node. Out of line so that counting
  // down stays small enough to inline everywhere.
  [[gnu::noinline]] static void Release(ASTRef* ref);

  AST* node;
  unsigned count;
  // Destroys the record and the node beside it; null when the node was allocated on its own.
  void (*release)(ASTRef*) = nullptr;

 private:
  template <class N>
  struct Joint;
};

template <class T>
class ASTRefCount {
 public:
  ASTRefCount() = default;
  // Shares the node's single record (making it on first use).
  ASTRefCount(T* node) : ref(ASTRef::getRef(node)) {}  // NOLINT: converts like a pointer
  // Adopts `record`, whose count already includes this reference.
  struct Adopt {};
  ASTRefCount(Adopt, ASTRef* record) : ref(record) {}
  ASTRefCount(const ASTRefCount& other) : ref(other.ref) { Up(); }
  ASTRefCount& operator=(const ASTRefCount& other) {
    if (ref != other.ref) {
      Down();
      ref = other.ref;
      Up();
    }
    return *this;
  }
  ~ASTRefCount() { Down(); }

  T* get() const { return ref != nullptr ? static_cast<T*>(ref->node) : nullptr; }
  // The number of references sharing the node's record (ASTRef::kPermanent for a permanent one),
  // 0 for an empty reference.
  unsigned use_count() const { return ref != nullptr ? ref->count : 0; }
  T* operator->() const { return get(); }
  // False when the reference holds no record or its record holds no node.
  explicit operator bool() const { return get() != nullptr; }
  bool operator==(const ASTRefCount& other) const { return get() == other.get(); }

 private:
  void Up() {
    if (ref != nullptr && ref->count != ASTRef::kPermanent) ++ref->count;
  }
  void Down() {
    if (ref == nullptr) return;
    if (ref->count != ASTRef::kPermanent && --ref->count == 0) ASTRef::Release(ref);
    ref = nullptr;
  }

  ASTRef* ref = nullptr;
};

using RefAST = ASTRefCount<AST>;

// The node interface.
class AST {
 public:
  AST() = default;
  // A copy is a new node: it gets its own record when first referenced.
  AST(const AST&) : backRef(nullptr) {}
  AST& operator=(const AST&) = delete;
  virtual ~AST();

  virtual const char* typeName() const = 0;
  virtual RefAST clone() const = 0;
  // Equal type and byte-equal text; false for null.
  virtual bool equals(const RefAST& t) const = 0;
  // This sibling chain against t's, children included; both chains end together.
  virtual bool equalsList(const RefAST& t) const = 0;
  // As equalsList, but t's chains may end early; true for null.
  virtual bool equalsListPartial(const RefAST& t) const = 0;
  virtual bool equalsTree(const RefAST& t) const = 0;
  virtual bool equalsTreePartial(const RefAST& t) const = 0;
  // The nodes of this sibling chain and their descendants that equal t as trees (or partially),
  // depth first, a node before its descendants.
  virtual std::vector<RefAST> findAll(const RefAST& t) = 0;
  virtual std::vector<RefAST> findAllPartial(const RefAST& t) = 0;
  virtual void addChild(const RefAST& c) = 0;
  virtual RefAST getFirstChild() const = 0;
  virtual RefAST getNextSibling() const = 0;
  virtual std::string getText() const = 0;
  virtual int getType() const = 0;
  virtual void initialize(int t, const std::string& txt) = 0;
  virtual void initialize(const RefAST& t) = 0;
  virtual void initialize(const RefCount<Token>& t) = 0;
  virtual void setFirstChild(const RefAST& c) = 0;
  virtual void setNextSibling(const RefAST& n) = 0;
  virtual void setText(const std::string& txt) = 0;
  virtual void setType(int type) = 0;
  virtual std::string toString() const = 0;
  virtual std::string toStringList() const = 0;
  virtual std::string toStringTree() const = 0;

 private:
  friend class ASTRef;
  ASTRef* backRef = nullptr;
};

// The empty node reference rules reset their trees to.
extern const RefAST nullAST;

// A record with its node beside it.
template <class N>
struct ASTRef::Joint : ASTRef {
  template <class... Args>
  explicit Joint(Args&&... args) : ASTRef(nullptr), value(std::forward<Args>(args)...) {
    node = &value;
    value.backRef = this;
    release = &ReleaseJoint;
  }
  static void ReleaseJoint(ASTRef* ref) { delete static_cast<Joint*>(ref); }

  N value;
};

template <class N, class... Args>
ASTRef* ASTRef::Make(Args&&... args) {
  return new Joint<N>(std::forward<Args>(args)...);
}

}  // namespace llk

#endif  // LLK_AST_H_
