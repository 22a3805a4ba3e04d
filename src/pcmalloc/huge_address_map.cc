/*
 * Keeps runs of huge pages in a treap, ordered by start address from left to right, with no
 * child's priority above its parent's. Insert joins a run to the neighbours it touches, and only a
 * run touching none gets a node of its own; Remove takes a node out and zips its two subtrees
 * together. Each node caches the longest run of its subtree, so a change to a range or a link must
 * be followed by bringing longest_ up to date towards the root. Removed nodes go on a freelist
 * that Get uses before the node source.
 */
#include "pcmalloc/huge_address_map.h"

#include <stdlib.h>

#include <algorithm>
#include <new>

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

// The time of two pieces of free space joined: their times weighted by their lengths.
int64_t AverageFreeSince(HugeLength a, int64_t ta, HugeLength b, int64_t tb) {
  // One huge page free since 100 joined with three free since 200 gives (1 * 100 + 3 * 200) / 4 =
  // 175. Working in doubles keeps length times clock value from overflowing an int64_t. The
  // lengths must not both be zero.
  const double x = static_cast<double>(a.raw_num());
  const double y = static_cast<double>(b.raw_num());
  return static_cast<int64_t>((x * static_cast<double>(ta) + y * static_cast<double>(tb)) /
                              (x + y));
}

// The run of `a` followed directly by `b`.
HugeRange JoinTouchingRanges(HugeRange a, HugeRange b) {
  PCMALLOC_CHECK(a.precedes(b));
  return HugeRange(a.start(), a.len() + b.len());
}

HugeLength LongestOf(const HugeAddressMap::Node* n) {
  return n == nullptr ? NHugePages(0) : n->longest();
}

}  // namespace

// longest_ starts at zero, so Insert has to set it before the node is linked in.
HugeAddressMap::Node::Node(HugeRange r, int32_t prio, int64_t now)
    : range_(r),
      prio_(prio),
      left_(nullptr),
      right_(nullptr),
      parent_(nullptr),
      longest_(NHugePages(0)),
      free_since_(now) {}

HugeAddressMap::Node* HugeAddressMap::Node::next() {
  return const_cast<Node*>(static_cast<const Node*>(this)->next());
}

// In-order successor. With a right subtree it is that subtree's leftmost node; otherwise the climb
// goes on while it comes up from a right child, and the first ancestor reached from its left is
// next. Null after the last run.
const HugeAddressMap::Node* HugeAddressMap::Node::next() const {
  if (right_ != nullptr) {
    const Node* n = right_;
    while (n->left_ != nullptr) n = n->left_;
    return n;
  }
  const Node* child = this;
  const Node* n = parent_;
  while (n != nullptr && n->right_ == child) {
    child = n;
    n = n->parent_;
  }
  return n;
}

// Right only if both children's values already are, hence the bottom-up order in
// HugeAddressMap::FixLongest.
void HugeAddressMap::Node::FixLongest() {
  longest_ = std::max({range_.len(), LongestOf(left_), LongestOf(right_)});
}

void HugeAddressMap::Node::Check(size_t* num_nodes, HugeLength* size) const {
  ++*num_nodes;
  *size += range_.len();
  if (left_ != nullptr) {
    PCMALLOC_CHECK(left_->range_.start() < range_.start());
    // Strictly less: runs that touch must have been merged, so a gap of at least one huge page
    // lies between neighbours.
    PCMALLOC_CHECK(left_->range_.end_addr() < range_.start_addr());
    PCMALLOC_CHECK(left_->parent_ == this);
    PCMALLOC_CHECK(left_->prio_ <= prio_);
    left_->Check(num_nodes, size);
  }
  if (right_ != nullptr) {
    PCMALLOC_CHECK(right_->range_.start() > range_.start());
    PCMALLOC_CHECK(right_->range_.start_addr() > range_.end_addr());
    PCMALLOC_CHECK(right_->parent_ == this);
    PCMALLOC_CHECK(right_->prio_ <= prio_);
    right_->Check(num_nodes, size);
  }
  const HugeLength longest = std::max({range_.len(), LongestOf(left_), LongestOf(right_)});
  PCMALLOC_CHECK(longest_ == longest);
}

HugeAddressMap::HugeAddressMap(MetadataAllocator& node_source, Clock clock)
    : node_source_(node_source), clock_(clock) {}

HugeAddressMap::Node* HugeAddressMap::first() {
  return const_cast<Node*>(static_cast<const HugeAddressMap*>(this)->first());
}

const HugeAddressMap::Node* HugeAddressMap::first() const {
  const Node* n = root_;
  if (n == nullptr) return nullptr;
  while (n->left_ != nullptr) n = n->left_;
  return n;
}

// The run holding p, else the last one starting below p, else null. With runs [2, 4) and [8, 9),
// page 5 gives [2, 4) and page 1 gives null. `last` is the latest node at which the search turned
// right.
HugeAddressMap::Node* HugeAddressMap::Predecessor(HugePage p) {
  Node* last = nullptr;
  Node* n = root_;
  while (n != nullptr) {
    if (n->range_.contains(p)) return n;
    if (n->range_.start() <= p) {
      last = n;
      n = n->right_;
    } else {
      n = n->left_;
    }
  }
  return last;
}

void HugeAddressMap::Check() {
  size_t nodes = 0;
  HugeLength size = NHugePages(0);
  if (root_ != nullptr) {
    PCMALLOC_CHECK(root_->parent_ == nullptr);
    root_->Check(&nodes, &size);
  }
  PCMALLOC_CHECK(nodes == nranges());
  PCMALLOC_CHECK(size == total_mapped());
  // Each node ever created is either in the tree or on the freelist.
  PCMALLOC_CHECK(total_nodes_ == used_nodes_ + freelist_size_);
}

void HugeAddressMap::Print(Printer* out) const {
  out->AppendFormatted("HugeAddressMap: treap %zu / %zu nodes used / created\n", used_nodes_,
                       total_nodes_);
  const size_t longest = root_ != nullptr ? root_->longest_.raw_num() : 0;
  out->AppendFormatted("HugeAddressMap: %zu contiguous hugepages available\n", longest);
}

void HugeAddressMap::PrintInPbtxt(PbtxtRegion* hpaa) const {
  hpaa->PrintI64("num_huge_address_map_treap_nodes_used", static_cast<int64_t>(used_nodes_));
  hpaa->PrintI64("num_huge_address_map_treap_nodes_created", static_cast<int64_t>(total_nodes_));
  const size_t longest = root_ != nullptr ? root_->longest_.in_bytes() : 0;
  hpaa->PrintI64("contiguous_free_bytes", static_cast<int64_t>(longest));
}

HugeAddressMap::Node* HugeAddressMap::Get(HugeRange r) {
  PCMALLOC_CHECK((freelist_ == nullptr) == (freelist_size_ == 0));
  ++used_nodes_;
  const int32_t prio = rand_r(&rand_state_);
  void* storage;
  // Free nodes are chained through left_. The head must move on before the constructor below runs,
  // because that resets left_.
  if (freelist_ != nullptr) {
    storage = freelist_;
    freelist_ = freelist_->left_;
    --freelist_size_;
  } else {
    storage = node_source_(sizeof(Node));
    ++total_nodes_;
  }
  return new (storage) Node(r, prio, clock_.now());
}

// n must already be out of the tree, as its left link is overwritten here.
void HugeAddressMap::Put(Node* n) {
  ++freelist_size_;
  --used_nodes_;
  n->left_ = freelist_;
  freelist_ = n;
}

void HugeAddressMap::FixLongest(Node* n) {
  for (; n != nullptr; n = n->parent_) n->FixLongest();
}

// Grows a neighbour in place instead of adding a node. It keeps its position in the tree, since it
// only spreads into the gap that r fills. At least one neighbour must be given, each given one
// must touch r, and total_size_ must already include r.
void HugeAddressMap::Merge(Node* before, HugeRange r, Node* after) {
  const int64_t now = clock_.now();
  if (before == nullptr) {
    after->free_since_ = AverageFreeSince(after->range_.len(), after->free_since_, r.len(), now);
    after->range_ = JoinTouchingRanges(r, after->range_);
    FixLongest(after);
    return;
  }
  if (after == nullptr) {
    before->free_since_ =
        AverageFreeSince(before->range_.len(), before->free_since_, r.len(), now);
    before->range_ = JoinTouchingRanges(before->range_, r);
    FixLongest(before);
    return;
  }
  // Both neighbours touch r: `before` takes in everything and the after node goes. Averaging in
  // two steps weighs all three pieces correctly: lengths 2, 1, 1 with times 100, 400 (now), 200
  // give 300 for the last two, then (2 * 100 + 2 * 300) / 4 = 200.
  const HugeRange after_range = after->range_;
  const int64_t partial = AverageFreeSince(r.len(), now, after_range.len(), after->free_since_);
  const HugeRange joined = JoinTouchingRanges(r, after_range);
  // Remove takes the after node's length off the total, which r's insertion already counted.
  total_size_ += after_range.len();
  Remove(after);
  before->free_since_ =
      AverageFreeSince(before->range_.len(), before->free_since_, joined.len(), partial);
  before->range_ = JoinTouchingRanges(before->range_, joined);
  FixLongest(before);
}

void HugeAddressMap::Insert(HugeRange r) {
  total_size_ += r.len();

  // The neighbours: the last run starting below r, and the run after it.
  Node* before = nullptr;
  for (Node* x = root_; x != nullptr;) {
    // A run containing r's start overlaps r, so the check inside ends the process.
    if (x->range_.contains(r.start())) {
      before = x;
      PCMALLOC_CHECK(!before || !before->range_.intersects(r));
    }
    if (r.start() < x->range_.start()) {
      x = x->left_;
    } else {
      before = x;
      x = x->right_;
    }
  }
  Node* after = before != nullptr ? before->next() : first();
  PCMALLOC_CHECK(!before || !before->range_.intersects(r));
  PCMALLOC_CHECK(!after || !after->range_.intersects(r));

  if (before != nullptr && before->range_.precedes(r)) {
    Merge(before, r, after != nullptr && r.precedes(after->range_) ? after : nullptr);
    return;
  }
  if (after != nullptr && r.precedes(after->range_)) {
    Merge(nullptr, r, after);
    return;
  }

  Node* n = Get(r);
  n->longest_ = r.len();
  Node** slot = &root_;
  Node* parent = nullptr;
  // Walks down past nodes of equal or higher priority, which become n's ancestors. Their subtrees
  // only gain r, so raising longest_ to r's length is enough.
  while (*slot != nullptr && (*slot)->prio_ >= n->prio_) {
    Node* x = *slot;
    x->longest_ = std::max(x->longest_, r.len());
    parent = x;
    slot = x->range_.start() < r.start() ? &x->right_ : &x->left_;
  }
  Node* x = *slot;
  *slot = n;
  n->parent_ = parent;
  // n is a leaf here, and its longest_ is already r's length.
  if (x == nullptr) return;

  // n takes x's place: split x's subtree around r's start onto n's two spines.
  Node** left_slot = &n->left_;
  Node* left_last = n;
  Node** right_slot = &n->right_;
  Node* right_last = n;
  // Nodes starting at or above r go to the right spine, the others to the left. A node moved right
  // keeps its right subtree, and only its left one can still hold starts below r, so the split
  // goes on there; the left side mirrors this. Each slot is the open link where the next node of
  // its side hangs.
  while (x != nullptr) {
    if (x->range_.start() >= r.start()) {
      Node* next = x->left_;
      *right_slot = x;
      x->parent_ = right_last;
      right_last = x;
      right_slot = &x->left_;
      x = next;
    } else {
      Node* next = x->right_;
      *left_slot = x;
      x->parent_ = left_last;
      left_last = x;
      left_slot = &x->right_;
      x = next;
    }
  }
  *left_slot = nullptr;
  *right_slot = nullptr;
  // Spine nodes may have lost descendants, so both spines are recomputed from their lowest node
  // up. The first pass may read old values from the right spine at n; the second pass puts n and
  // its ancestors right.
  FixLongest(left_last);
  FixLongest(right_last);
}

void HugeAddressMap::Remove(Node* n) {
  total_size_ -= n->range_.len();
  Node* parent = n->parent_;
  Node** slot = &root_;
  if (parent != nullptr) {
    // n is still linked while its ancestors are recomputed, so its value is first reduced to what
    // its children hold; that way its own run no longer counts.
    n->longest_ = std::max(LongestOf(n->left_), LongestOf(n->right_));
    FixLongest(parent);
    slot = parent->range_.start() <= n->range_.start() ? &parent->right_ : &parent->left_;
  }

  Node* left = n->left_;
  Node* right = n->right_;
  if (left == nullptr || right == nullptr) {
    Node* child = left != nullptr ? left : right;
    *slot = child;
    if (child != nullptr) child->parent_ = parent;
  } else {
    // Zip the two subtrees together along their inner spines, by priority.
    Node* top = left;
    Node* other = right;
    // The root with the higher priority goes on top, which keeps the heap order.
    if (right->prio_ > left->prio_) std::swap(top, other);
    Node* top_parent = parent;
    while (true) {
      *slot = top;
      top->parent_ = top_parent;
      // Everything in `other` ends up somewhere below top, so its longest run counts for top as
      // well.
      top->longest_ = std::max(top->longest_, other->longest_);
      slot = other->range_.start() >= top->range_.start() ? &top->right_ : &top->left_;
      top_parent = top;
      Node* c = *slot;
      if (c == nullptr) {
        *slot = other;
        other->parent_ = top;
        break;
      }
      // The child displaced from the slot competes with `other` for it, and the loser is carried
      // on down. When the slot is empty, the rest of `other` is hung there whole.
      if (c->prio_ >= other->prio_) {
        top = c;
      } else {
        top = other;
        other = c;
      }
    }
  }
  // Comes last, when nothing in the tree points to n any more.
  Put(n);
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
