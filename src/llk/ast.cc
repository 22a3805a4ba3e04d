#include "llk/ast.h"

namespace llk {

constinit const RefAST nullAST;

ASTRef::ASTRef(AST* n, bool permanent) : node(n), count(permanent ? kPermanent : 1) {
  if (node != nullptr && node->backRef == nullptr) node->backRef = this;
}

ASTRef::~ASTRef() {
  // A permanent record may be a static object, destroyed at exit beside its static node.
  // A joint record's node is its member, destroyed with it.
  if (count != kPermanent && release == nullptr) delete node;
}

ASTRef* ASTRef::getRef(AST* n) {
  if (n == nullptr) return nullptr;
  if (n->backRef != nullptr) {
    if (n->backRef->count != kPermanent) ++n->backRef->count;
    return n->backRef;
  }
  return new ASTRef(n);
}

void ASTRef::Release(ASTRef* ref) {
  if (ref->release != nullptr) {
    ref->release(ref);
  } else {
    delete ref;
  }
}

AST::~AST() = default;

}  // namespace llk
