/*
 * Links tree nodes by first child and next sibling, and compares, searches, prints and frees the
 * trees so built. BaseAST compares and prints through the virtual getters, so CommonAST mainly
 * adds storage for a type and a text. The exact comparisons call each other through ChildrenEqual:
 * siblings are walked in a loop, while a level of children costs a nested call. Printing and
 * destruction avoid such nesting with stacks of their own. ASTNULLType answers the same interface
 * with itself as child and sibling, and its setters do nothing.
 */
#include "llk/common_ast.h"

#include <cstdio>

namespace llk {
namespace {

constexpr char kNullNodeText[] = "<ASTNULL>";

// Children of a and b match as in equalsTree: a's children equal b's as lists, or neither has any.
bool ChildrenEqual(const AST& a, const RefAST& b) {
  const RefAST child = a.getFirstChild();
  // equalsList gives false for null, so children in a and none in b count as a difference.
  if (child) return child->equalsList(b->getFirstChild());
  return !b->getFirstChild();
}

// Appends the nested text of `root` (and of its siblings with `with_siblings`): " text" for a leaf,
// " ( text" and the children, then " )" for a node with children. Nodes are kept alive by their
// parents' links while the tree is walked.
void AppendTreeText(const AST* root, bool with_siblings, std::string* out) {
  std::vector<const AST*> open;  // nodes whose children are being written
  const AST* node = root;
  while (node != nullptr) {
    const AST* child = node->getFirstChild().get();
    if (child != nullptr) {
      *out += " ( ";
      *out += node->toString();
      open.push_back(node);
      node = child;
      continue;
    }
    *out += " ";
    *out += node->toString();
    // node is written: go on with its sibling or, if it has none, close its parent and look for
    // the parent's sibling. A "+" over 1 and 2 gives " ( + 1 2 )". Once open is empty, node is the
    // root or one of its siblings, and only with_siblings lets the walk go on.
    while (true) {
      if (open.empty()) {
        node = with_siblings ? node->getNextSibling().get() : nullptr;
        break;
      }
      const AST* next = node->getNextSibling().get();
      if (next != nullptr) {
        node = next;
        break;
      }
      *out += " )";
      node = open.back();
      open.pop_back();
    }
  }
}

}  // namespace

BaseAST::~BaseAST() {
  // A linked node held by nothing but its link dies with it; taking it over first and unlinking
  // its own links before it goes keeps each destruction from reaching further down.
  std::vector<RefAST> doomed;
  // holders is the count a node has when nobody else holds it: 1 for the member link alone, 2 when
  // a local copy stands beside the link. A node with more holders is left out, so a shared subtree
  // survives with its own links intact.
  const auto adopt = [&doomed](const RefAST& link, unsigned holders) {
    if (link && link.use_count() == holders) doomed.push_back(link);
  };
  adopt(firstChild, 1);
  adopt(nextSibling, 1);
  firstChild = nullAST;
  nextSibling = nullAST;
  while (!doomed.empty()) {
    const RefAST node = doomed.back();
    doomed.pop_back();
    {
      // Held by `node`'s link and the copy here.
      const RefAST child = node->getFirstChild();
      const RefAST sibling = node->getNextSibling();
      adopt(child, 2);
      adopt(sibling, 2);
      // Cleared before node goes at the end of this round: its destructor then finds no links, so
      // a long chain is freed one node per round instead of one nested call per node.
      node->setFirstChild(nullAST);
      node->setNextSibling(nullAST);
    }
  }
}

const char* BaseAST::typeName() const { return "BaseAST"; }

RefAST BaseAST::clone() const {
  std::fputs("BaseAST::clone()\n", stderr);
  return nullAST;
}

bool BaseAST::equals(const RefAST& t) const {
  return t && getType() == t->getType() && getText() == t->getText();
}

bool BaseAST::equalsTree(const RefAST& t) const { return equals(t) && ChildrenEqual(*this, t); }

bool BaseAST::equalsList(const RefAST& t) const {
  if (!t) return false;
  // Walks with plain pointers: each node is kept alive by its predecessor's link.
  const AST* mine = this;
  RefAST theirs = t;
  while (mine != nullptr && theirs) {
    if (!mine->equals(theirs) || !ChildrenEqual(*mine, theirs)) return false;
    mine = mine->getNextSibling().get();
    theirs = theirs->getNextSibling();
  }
  // Both lists have to end together: a b against a b c fails here, with theirs left over.
  return mine == nullptr && !theirs;
}

bool BaseAST::equalsTreePartial(const RefAST& s) const {
  if (!s) return true;
  if (!equals(s)) return false;
  const RefAST child = getFirstChild();
  return !child || child->equalsListPartial(s->getFirstChild());
}

bool BaseAST::equalsListPartial(const RefAST& s) const {
  if (!s) return true;
  const AST* mine = this;
  RefAST theirs = s;
  while (mine != nullptr && theirs) {
    if (!mine->equals(theirs)) return false;
    const RefAST child = mine->getFirstChild();
    if (child && !child->equalsListPartial(theirs->getFirstChild())) return false;
    mine = mine->getNextSibling().get();
    theirs = theirs->getNextSibling();
  }
  // s may stop early but not run on: a b c against a b holds, a b against a b c does not.
  return mine != nullptr || !theirs;
}

std::vector<RefAST> BaseAST::FindAll(const RefAST& t, bool partial) {
  std::vector<RefAST> found;
  // Needed for the partial search, where equalsTreePartial accepts a null pattern and would report
  // each visited node.
  if (!t) return found;
  for (RefAST node = this; node; node = node->getNextSibling()) {
    if (partial ? node->equalsTreePartial(t) : node->equalsTree(t)) found.push_back(node);
    const RefAST child = node->getFirstChild();
    if (!child) continue;
    // One call covers the child, its siblings and what lies below them, so matches come in
    // preorder, and a match nested inside another is reported too.
    const std::vector<RefAST> below = partial ? child->findAllPartial(t) : child->findAll(t);
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

std::vector<RefAST> BaseAST::findAll(const RefAST& t) { return FindAll(t, false); }

std::vector<RefAST> BaseAST::findAllPartial(const RefAST& t) { return FindAll(t, true); }

void BaseAST::addChild(const RefAST& c) {
  if (!c) return;
  if (!firstChild) {
    firstChild = c;
    return;
  }
  RefAST last = firstChild;
  while (last->getNextSibling()) last = last->getNextSibling();
  // Siblings already linked behind c come along. c must not be in this list already, or the list
  // would close into a ring and the loop above would not end next time.
  last->setNextSibling(c);
}

RefAST BaseAST::getFirstChild() const { return firstChild; }
RefAST BaseAST::getNextSibling() const { return nextSibling; }
std::string BaseAST::getText() const { return ""; }
int BaseAST::getType() const { return 0; }
void BaseAST::setFirstChild(const RefAST& c) { firstChild = c; }
void BaseAST::setNextSibling(const RefAST& n) { nextSibling = n; }
void BaseAST::setText(const std::string&) {}
void BaseAST::setType(int) {}
std::string BaseAST::toString() const { return getText(); }

std::string BaseAST::toStringTree() const {
  std::string text;
  AppendTreeText(this, false, &text);
  return text;
}

std::string BaseAST::toStringList() const {
  std::string text;
  AppendTreeText(this, true, &text);
  return text;
}

void BaseAST::removeChildren() { firstChild = nullAST; }

const char* CommonAST::typeName() const { return "CommonAST"; }

RefAST CommonAST::clone() const {
  // Built fresh rather than copied, since the copy constructor would take over both links and
  // share the children.
  CommonAST* copy = new CommonAST;
  copy->type = type;
  copy->text = text;
  return RefAST(copy);
}

std::string CommonAST::getText() const { return text; }
int CommonAST::getType() const { return type; }
void CommonAST::setText(const std::string& txt) { text = txt; }
void CommonAST::setType(int t) { type = t; }

void CommonAST::initialize(int t, const std::string& txt) {
  setType(t);
  setText(txt);
}

void CommonAST::initialize(const RefAST& t) {
  setType(t->getType());
  setText(t->getText());
}

void CommonAST::initialize(const RefCount<Token>& t) {
  setType(t->getType());
  setText(t->getText());
}

RefAST CommonAST::factory() { return RefAST(RefAST::Adopt{}, ASTRef::Make<CommonAST>()); }

RefAST ASTNULLType::Self() const { return RefAST(const_cast<ASTNULLType*>(this)); }

const char* ASTNULLType::typeName() const { return "ASTNULLType"; }
RefAST ASTNULLType::clone() const { return Self(); }
bool ASTNULLType::equals(const RefAST&) const { return false; }
bool ASTNULLType::equalsList(const RefAST&) const { return false; }
bool ASTNULLType::equalsListPartial(const RefAST&) const { return false; }
bool ASTNULLType::equalsTree(const RefAST&) const { return false; }
bool ASTNULLType::equalsTreePartial(const RefAST&) const { return false; }
std::vector<RefAST> ASTNULLType::findAll(const RefAST&) { return {}; }
std::vector<RefAST> ASTNULLType::findAllPartial(const RefAST&) { return {}; }
void ASTNULLType::addChild(const RefAST&) {}
// Returns itself instead of null, so a walker can step down or across without a test; a loop that
// waits for a null link would never end here.
RefAST ASTNULLType::getFirstChild() const { return Self(); }
RefAST ASTNULLType::getNextSibling() const { return Self(); }
std::string ASTNULLType::getText() const { return kNullNodeText; }
int ASTNULLType::getType() const { return kNullTreeLookahead; }
void ASTNULLType::initialize(int, const std::string&) {}
void ASTNULLType::initialize(const RefAST&) {}
void ASTNULLType::initialize(const RefCount<Token>&) {}
void ASTNULLType::setFirstChild(const RefAST&) {}
void ASTNULLType::setNextSibling(const RefAST&) {}
void ASTNULLType::setText(const std::string&) {}
void ASTNULLType::setType(int) {}
std::string ASTNULLType::toString() const { return kNullNodeText; }
std::string ASTNULLType::toStringList() const { return kNullNodeText; }
std::string ASTNULLType::toStringTree() const { return kNullNodeText; }

}  // namespace llk
