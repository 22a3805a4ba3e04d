/*
 * Edits and reads a reference counted B-tree whose leaves point at chunks of bytes. An append
 * walks down one outer path, recording its nodes and how far down they are unshared, changes or
 * copies the node at the bottom, then carries the outcome back up, where a full node yields a new
 * sibling and the root may gain a level. Lookups and range copies walk down by subtracting edge
 * lengths from an offset, share whole edges and cut only those at the borders. After an append or
 * a removal the caller must go on with the returned tree, since the one passed in may have been
 * freed or replaced.
 */
#include "core/strings/internal/cord_rep_btree.h"

#include <algorithm>
#include <cstring>

#include "core/base/internal/raw_logging.h"
#include "core/strings/internal/cord_rep_flat.h"

namespace core {
namespace cord_internal {

namespace {

using EdgeType = CordRepBtree::EdgeType;
using OpResult = CordRepBtree::OpResult;
using CopyResult = CordRepBtree::CopyResult;
using Position = CordRepBtree::Position;
constexpr EdgeType kFront = CordRepBtree::kFront;
constexpr EdgeType kBack = CordRepBtree::kBack;

// The nodes along the back (or front) path of a tree, with the depth from which they are shared.
template <EdgeType edge_type>
struct StackOperations {
  // Levels count from the root at 0, and those below this number may be changed in place. With an
  // owned root over a shared child it is 1, so the child and all nodes under it have to be copied,
  // even those whose own count is one.
  int share_depth;
  CordRepBtree* stack[CordRepBtree::kMaxDepth];

  bool owned(int depth) const { return depth < share_depth; }

  // Records the nodes of levels [0, depth) and returns the node at `depth`. Every node from the
  // first one that does not test as one downwards counts as shared.
  CordRepBtree* BuildStack(CordRepBtree* tree, int depth) {
    int current = 0;
    while (current < depth && tree->refcount.IsOne()) {
      stack[current++] = tree;
      tree = tree->Edge(edge_type)->btree();
    }
    // The loop stops either at the wanted depth or at a shared node. Only in the first case can
    // the node it stopped at test as one, and then that node counts as owned too: an owned path of
    // depth 2 gives 3.
    share_depth = current + (tree->refcount.IsOne() ? 1 : 0);
    while (current < depth) {
      stack[current++] = tree;
      tree = tree->Edge(edge_type)->btree();
    }
    return tree;
  }

  // The same for a path known to be owned.
  void BuildOwnedStack(CordRepBtree* tree, int height) {
    share_depth = height + 1;
    for (int i = 0; i < height; ++i) {
      stack[i] = tree;
      tree = tree->Edge(edge_type)->btree();
    }
  }

  // Turns the outcome at the root into the final tree. A popped sibling gets a new root over the
  // old tree and itself, in the order given by the edge type. A height above the limit is first
  // met with a rebuild into full nodes, and is fatal only if that doesn't lower it enough.
  static CordRepBtree* Finalize(CordRepBtree* tree, OpResult result) {
    switch (result.action) {
      case CordRepBtree::kPopped:
        tree = edge_type == kBack ? CordRepBtree::New(tree, result.tree)
                                  : CordRepBtree::New(result.tree, tree);
        if (tree->height() > CordRepBtree::kMaxHeight) {
          tree = CordRepBtree::Rebuild(tree);
          if (tree->height() > CordRepBtree::kMaxHeight) {
            ::core::raw_log_internal::RawLog(
                ::core::LogSeverity::kFatal, "cord_rep_btree", 281, "Check %s failed: %s",
                "tree->height() <= CordRepBtree::kMaxHeight", "Max height exceeded");
          }
        }
        return tree;
      case CordRepBtree::kCopied:
        // The copy already holds its own references on the edges it shares with the old root, so
        // releasing the root can't free them.
        CordRep::Unref(tree);
        return result.tree;
      case CordRepBtree::kSelf:
        return result.tree;
    }
    return result.tree;
  }

  // Carries the result at `depth` up to the root, adding `length` to every level. With
  // `propagate`, copied nodes replace their stack entries.
  template <bool propagate = false>
  CordRepBtree* Unwind(CordRepBtree* tree, int depth, size_t length, OpResult result) {
    // Each pass hands the outcome of one level to its parent: a sibling is added as a new edge, a
    // copy replaces the old edge. The parent's own outcome then goes up in the same way.
    while (depth > 0) {
      CordRepBtree* node = stack[--depth];
      const bool is_owned = owned(depth);
      switch (result.action) {
        case CordRepBtree::kPopped:
          result = node->AddEdge<edge_type>(is_owned, result.tree, length);
          break;
        case CordRepBtree::kCopied:
          result = node->SetEdge<edge_type>(is_owned, result.tree, length);
          if (propagate) stack[depth] = result.tree;
          break;
        case CordRepBtree::kSelf:
          // An in-place change means that every node above is owned as well and keeps its edges,
          // so only the lengths are left to update. The last node visited is the root.
          node->length += length;
          while (depth > 0) {
            node = stack[--depth];
            node->length += length;
          }
          return node;
      }
    }
    return Finalize(tree, result);
  }

  CordRepBtree* Propagate(CordRepBtree* tree, int depth, size_t length, OpResult result) {
    return Unwind</*propagate=*/true>(tree, depth, length, result);
  }
};

// A data edge cut to `length` bytes: in place when everything on the way was owned and the edge
// is a flat or substring, else as a new prefix substring (adopting the edge).
CordRep* ResizeEdge(CordRep* edge, size_t length, bool is_mutable) {
  if (is_mutable && edge->refcount.IsOne() && (edge->IsFlat() || edge->IsSubstring())) {
    edge->length = length;
    return edge;
  }
  return MakeSubstring(edge, 0, length);
}

// Keeps edges [begin, end) of an adopted node with a new length: in place when it is owned, else
// in a copy (releasing the node).
CordRepBtree* ConsumeBeginTo(CordRepBtree* tree, size_t end, size_t new_length,
                             bool* is_mutable) {
  if (tree->refcount.IsOne()) {
    // The dropped edges must be released while the node still lists them, before the end moves
    // down.
    for (CordRep* edge : tree->Edges(end, tree->end())) CordRep::Unref(edge);
    tree->set_end(end);
    tree->length = new_length;
    return tree;
  }
  CordRepBtree* copy = tree->CopyBeginTo(end, new_length);
  CordRep::Unref(tree);
  *is_mutable = false;
  return copy;
}

// The only edge left of a node: taken over when the node is owned, else referenced anew.
CordRep* ExtractFront(CordRepBtree* tree) {
  CordRep* front = tree->Edge(tree->begin());
  if (tree->refcount.IsOne()) {
    for (CordRep* edge : tree->Edges(tree->begin() + 1, tree->end())) CordRep::Unref(edge);
    // The node is freed without releasing its edges: the others were released above, and the
    // reference on the front edge passes to the caller.
    CordRepBtree::Delete(tree);
  } else {
    // The reference must be taken first, as releasing the node may drop the last other one on this
    // edge.
    CordRep::Ref(front);
    CordRep::Unref(tree);
  }
  return front;
}

// Raises an edge to `height` by wrapping it in single-edge nodes.
CordRep* RaiseTo(CordRep* edge, int edge_height, int height) {
  // A data edge counts as height -1, so raising one to height 1 adds two nodes, a leaf and its
  // parent.
  while (edge_height < height) {
    edge = CordRepBtree::New(edge);
    ++edge_height;
  }
  return edge;
}

}  // namespace

// Asking for the full length returns the edge as it is, so the offset must be 0 then. A substring
// of a substring is made on the inner child: for a start of 10, offset 5 and n 20 the result
// covers 20 bytes of the child from 15.
CordRep* MakeSubstring(CordRep* rep, size_t offset, size_t n) {
  if (n == rep->length) return rep;
  if (n == 0) {
    CordRep::Unref(rep);
    return nullptr;
  }
  if (rep->IsSubstring()) {
    offset += rep->substring()->start;
    // The child needs its own reference before the old substring is released, since that substring
    // may hold the last one.
    CordRep* child = CordRep::Ref(rep->substring()->child);
    CordRep::Unref(rep);
    rep = child;
  }
  return CordRepSubstring::Create(rep, offset, n);
}

// Only the CordRep part is constructed in the raw storage. The edge slots stay unset, so nothing
// may read a slot outside [begin, end).
CordRepBtree* CordRepBtree::New(int height) {
  auto* tree = static_cast<CordRepBtree*>(
      static_cast<CordRep*>(new (::operator new(sizeof(CordRepBtree))) CordRep()));
  tree->length = 0;
  tree->tag = BTREE;
  tree->set_height(height);
  tree->set_begin(0);
  tree->set_end(0);
  return tree;
}

CordRepBtree* CordRepBtree::New(CordRep* rep) {
  // The node sits one level above a B-tree edge, or becomes a leaf over a data edge. The reference
  // on the edge moves into the node.
  CordRepBtree* tree = New(rep->IsBtree() ? rep->btree()->height() + 1 : 0);
  tree->length = rep->length;
  tree->edges_[0] = rep;
  tree->set_end(1);
  return tree;
}

CordRepBtree* CordRepBtree::New(CordRepBtree* front, CordRepBtree* back) {
  CordRepBtree* tree = New(front->height() + 1);
  tree->length = front->length + back->length;
  tree->edges_[0] = front;
  tree->edges_[1] = back;
  tree->set_end(2);
  return tree;
}

CordRepBtree* CordRepBtree::Copy() const {
  CordRepBtree* tree = New(height());
  tree->length = length;
  // Copying all the slots keeps each edge at its old index. Those outside [begin, end) are stale
  // pointers without a reference, which is harmless as long as the bounds exclude them.
  memcpy(tree->edges_, edges_, sizeof(edges_));
  tree->set_begin(begin());
  tree->set_end(end());
  for (CordRep* edge : Edges()) CordRep::Ref(edge);
  return tree;
}

CordRepBtree* CordRepBtree::CopyBeginTo(size_t end, size_t new_length) const {
  CordRepBtree* tree = New(height());
  tree->length = new_length;
  // Slots from `end` on are copied but not referenced. Callers that move the end up afterwards
  // must first or at once store an edge of their own there.
  memcpy(tree->edges_, edges_, sizeof(edges_));
  tree->set_begin(begin());
  tree->set_end(end);
  for (CordRep* edge : Edges(begin(), end)) CordRep::Ref(edge);
  return tree;
}

CordRepBtree* CordRepBtree::CopyToEndFrom(size_t begin, size_t new_length) const {
  CordRepBtree* tree = New(height());
  tree->length = new_length;
  memcpy(tree->edges_, edges_, sizeof(edges_));
  tree->set_begin(begin);
  tree->set_end(end());
  for (CordRep* edge : Edges(begin, end())) CordRep::Ref(edge);
  return tree;
}

// Slides the edges to slot 0 so that all free slots are at the back. With begin 2 and end 5 they
// move to [0, 3). The ranges may overlap, hence memmove.
void CordRepBtree::AlignBegin() {
  const size_t delta = begin();
  if (delta == 0) return;
  const size_t new_end = end() - delta;
  memmove(edges_, edges_ + delta, size() * sizeof(CordRep*));
  set_begin(0);
  set_end(new_end);
}

// The mirror image: edges in [0, 4) move to [2, 6), leaving slots 0 and 1 for adding at the front.
void CordRepBtree::AlignEnd() {
  const size_t delta = kMaxCapacity - end();
  if (delta == 0) return;
  const size_t new_begin = begin() + delta;
  memmove(edges_ + new_begin, edges_ + begin(), size() * sizeof(CordRep*));
  set_begin(new_begin);
  set_end(kMaxCapacity);
}

// Needs a free slot, which the caller checks by size, and leaves the length to the caller. Without
// the alignment, a node with begin above 0 could have its end at the capacity while it still has
// room.
template <>
void CordRepBtree::Add<kBack>(CordRep* rep) {
  AlignBegin();
  edges_[end()] = rep;
  set_end(end() + 1);
}

template <>
void CordRepBtree::Add<kFront>(CordRep* rep) {
  AlignEnd();
  set_begin(begin() - 1);
  edges_[begin()] = rep;
}

template <>
void CordRepBtree::Add<kBack>(core::Span<CordRep* const> edges) {
  AlignBegin();
  size_t new_end = end();
  for (CordRep* edge : edges) edges_[new_end++] = edge;
  set_end(new_end);
}

template <>
void CordRepBtree::Add<kFront>(core::Span<CordRep* const> edges) {
  AlignEnd();
  // The new edges keep their order and end right before the old first edge. The caller must have
  // checked that both sets fit, or this subtraction would wrap around.
  size_t new_begin = begin() - edges.size();
  set_begin(new_begin);
  for (CordRep* edge : edges) edges_[new_begin++] = edge;
}

// A full node is left untouched, and the edge goes into a new node of the same height for the
// parent to add. Otherwise the node or its copy takes the edge and grows by `delta`.
template <EdgeType edge_type>
OpResult CordRepBtree::AddEdge(bool owned, CordRep* edge, size_t delta) {
  if (size() >= kMaxCapacity) return {New(edge), kPopped};
  OpResult result = ToOpResult(owned);
  result.tree->Add<edge_type>(edge);
  result.tree->length += delta;
  return result;
}

template <EdgeType edge_type>
OpResult CordRepBtree::SetEdge(bool owned, CordRep* edge, size_t delta) {
  OpResult result;
  const size_t idx = index(edge_type);
  if (owned) {
    result = {this, kSelf};
    // An owned node holds a reference on the edge being replaced, which has to be given up. In the
    // copying branch the old node keeps that reference.
    CordRep::Unref(edges_[idx]);
  } else {
    // A copy that references every edge but the one being replaced.
    result = {edge_type == kBack ? CopyBeginTo(back(), length) : CopyToEndFrom(begin() + 1, length),
              kCopied};
    // The copy excluded the replaced slot so that its old edge got no reference. The bounds are
    // now widened again to take in the slot that is filled below.
    result.tree->set_begin(begin());
    result.tree->set_end(end());
  }
  result.tree->edges_[idx] = edge;
  result.tree->length += delta;
  return result;
}

template OpResult CordRepBtree::AddEdge<kBack>(bool, CordRep*, size_t);
template OpResult CordRepBtree::AddEdge<kFront>(bool, CordRep*, size_t);
template OpResult CordRepBtree::SetEdge<kBack>(bool, CordRep*, size_t);
template OpResult CordRepBtree::SetEdge<kFront>(bool, CordRep*, size_t);

// Fills free slots with new flats and returns the data that didn't fit. At least one slot must be
// free on entry, because the loop stores a flat before testing. The node's length is not updated
// here, so callers work it out from what is left.
template <>
std::string_view CordRepBtree::AddData<kBack>(std::string_view data, size_t extra) {
  AlignBegin();
  do {
    CordRepFlat* flat = CordRepFlat::New(data.size() + extra);
    const size_t n = std::min(data.size(), flat->Capacity());
    flat->length = n;
    memcpy(flat->Data(), data.data(), n);
    edges_[end()] = flat;
    set_end(end() + 1);
    data.remove_prefix(n);
  } while (!data.empty() && end() != kMaxCapacity);
  return data;
}

template <>
CordRepBtree* CordRepBtree::NewLeaf<kBack>(std::string_view data, size_t extra) {
  CordRepBtree* leaf = New(0);
  const size_t original = data.size();
  data = leaf->AddData<kBack>(data, extra);
  leaf->length = original - data.size();
  return leaf;
}

// Adds a data edge to the last or first leaf. If that leaf has six edges, a new one holding just
// this edge goes up as a sibling, and full parents on the way are handled alike.
template <EdgeType edge_type>
CordRepBtree* CordRepBtree::AddCordRep(CordRepBtree* tree, CordRep* rep) {
  const int depth = tree->height();
  const size_t length = rep->length;
  StackOperations<edge_type> ops;
  CordRepBtree* leaf = ops.BuildStack(tree, depth);
  const OpResult result = leaf->AddEdge<edge_type>(ops.owned(depth), rep, length);
  return ops.Unwind(tree, depth, length, result);
}

template CordRepBtree* CordRepBtree::AddCordRep<kBack>(CordRepBtree*, CordRep*);

template <>
CordRepBtree* CordRepBtree::AddData<kBack>(CordRepBtree* tree, std::string_view data,
                                            size_t extra) {
  if (data.empty()) return tree;
  const size_t original_size = data.size();
  int depth = tree->height();
  StackOperations<kBack> ops;
  CordRepBtree* leaf = ops.BuildStack(tree, depth);

  // Fill the last leaf first.
  if (leaf->size() < kMaxCapacity) {
    OpResult result = leaf->ToOpResult(ops.owned(depth));
    data = result.tree->AddData<kBack>(data, extra);
    const size_t taken = original_size - data.size();
    result.tree->length += taken;
    if (data.empty()) return ops.Unwind(tree, depth, taken, result);
    // The leaf was changed or copied but never popped, so the height stays the same. The path is
    // now owned from root to leaf, which the stack is rebuilt to reflect before more leaves are
    // added.
    tree = ops.Propagate(tree, depth, taken, result);
    depth = tree->height();
    ops.BuildOwnedStack(tree, depth);
  }

  // Then whole new leaves. The first one goes up the stack built above, which knows where the
  // back path is shared; every unwind leaves a back path of owned nodes (shared ones were copied
  // or left in front of a new sibling).
  while (true) {
    const OpResult result = {NewLeaf<kBack>(data, extra), kPopped};
    const size_t taken = result.tree->length;
    if (taken == data.size()) return ops.Unwind(tree, depth, taken, result);
    data.remove_prefix(taken);
    tree = ops.Unwind(tree, depth, taken, result);
    depth = tree->height();
    ops.BuildOwnedStack(tree, depth);
  }
}

// Joins `src` to the back or front of `dst`, which must be at least as tall. The walk goes down to
// the node of the same height as `src`. If their edges fit in one node they move there, else `src`
// itself becomes a sibling: 4 and 2 edges combine, 4 and 3 don't.
template <EdgeType edge_type>
CordRepBtree* CordRepBtree::Merge(CordRepBtree* dst, CordRepBtree* src) {
  const int depth = dst->height() - src->height();
  StackOperations<edge_type> ops;
  CordRepBtree* merge_node = ops.BuildStack(dst, depth);
  const size_t length = src->length;

  OpResult result;
  if (merge_node->size() + src->size() <= kMaxCapacity) {
    result = merge_node->ToOpResult(ops.owned(depth));
    result.tree->Add<edge_type>(src->Edges());
    result.tree->length += length;
    if (src->refcount.IsOne()) {
      Delete(src);
    } else {
      // A shared source keeps its edges, so each needs another reference before the source is
      // released. An owned source gives its references away and only its node is freed.
      for (CordRep* edge : src->Edges()) CordRep::Ref(edge);
      CordRep::Unref(src);
    }
  } else {
    result = {src, kPopped};
  }

  if (depth > 0) return ops.Unwind(dst, depth, length, result);
  return ops.Finalize(dst, result);
}

CordRepBtree* CordRepBtree::CreateSlow(CordRep* rep) {
  if (rep->IsBtree()) return rep->btree();
  CordRepBtree* tree = nullptr;
  Consume(rep, [&](CordRep* r, size_t offset, size_t length) {
    tree = New(MakeSubstring(r, offset, length));
  });
  return tree;
}

CordRepBtree* CordRepBtree::AppendSlow(CordRepBtree* tree, CordRep* rep) {
  if (rep->IsBtree()) {
    CordRepBtree* other = rep->btree();
    // The taller tree has to be the destination. If that is the appended one, the existing tree
    // goes in at its front, which keeps the order of the bytes.
    return tree->height() >= other->height() ? Merge<kBack>(tree, other)
                                             : Merge<kFront>(other, tree);
  }
  Consume(rep, [&](CordRep* r, size_t offset, size_t length) {
    tree = AddCordRep<kBack>(tree, MakeSubstring(r, offset, length));
  });
  return tree;
}

CordRepBtree* CordRepBtree::Append(CordRepBtree* tree, std::string_view data, size_t extra) {
  return AddData<kBack>(tree, data, extra);
}

// Finds the edge holding the byte at `offset`, which must be below the node's length or the walk
// runs past the end. With edges of 10, 20 and 30 bytes, offset 15 gives edge 1 and 5, and offset
// 10 gives edge 1 and 0.
Position CordRepBtree::IndexOf(size_t offset) const {
  size_t index = begin();
  while (offset >= edges_[index]->length) {
    offset -= edges_[index]->length;
    ++index;
  }
  return {index, offset};
}

// Finds the first edge that starts at or after `offset`, with the number of bytes the edge before
// it has from `offset` on. With edges of 10, 20 and 30 bytes, offset 15 gives index 2 and 15
// bytes. Offset 30 gives index 2 and 0, so no edge is cut.
Position CordRepBtree::IndexBeyond(size_t offset) const {
  size_t index = begin();
  size_t sum = 0;
  while (sum < offset) sum += edges_[index++]->length;
  return {index, sum - offset};
}

// Finds the edge holding the last byte of a prefix of `n` bytes, and how much of that edge is
// kept. It searches from the back and needs n >= 1. With edges of 10, 20 and 30 bytes, n = 25
// strips 35 and gives edge 1 with 15 bytes, and n = 30 gives edge 1 with all 20.
Position CordRepBtree::IndexOfLength(size_t n) const {
  size_t index = back();
  size_t strip = length - n;
  while (strip >= edges_[index]->length) {
    strip -= edges_[index]->length;
    --index;
  }
  return {index, edges_[index]->length - strip};
}

CopyResult CordRepBtree::CopySuffix(size_t offset) {
  int height = this->height();
  CordRepBtree* node = this;
  size_t len = node->length - offset;
  CordRep* back = node->Edge(kBack);
  // While the last edge holds the whole suffix, the levels above it add nothing, so the result
  // starts lower down and may end up as a single data edge of height -1.
  while (back->length >= len) {
    offset = back->length - len;
    if (--height < 0) return {MakeSubstring(CordRep::Ref(back), offset), height};
    node = back->btree();
    back = node->Edge(kBack);
  }
  if (offset == 0) return {CordRep::Ref(node), height};

  Position pos = node->IndexBeyond(offset);
  CordRepBtree* sub = node->CopyToEndFrom(pos.index, len);
  const CopyResult result = {sub, height};
  while (pos.n != 0) {
    // The edge before the fully kept ones is cut. Its slot is still free in the copy, as edges
    // keep their index, so begin moves down by one and the slot gets a partial copy from the next
    // level. The copy's length already includes these bytes.
    const size_t begin = pos.index - 1;
    sub->set_begin(begin);
    CordRep* const edge = node->Edge(begin);
    len = pos.n;
    offset = edge->length - len;
    if (--height < 0) {
      sub->edges_[begin] = MakeSubstring(CordRep::Ref(edge), offset, len);
      return result;
    }
    node = edge->btree();
    pos = node->IndexBeyond(offset);
    CordRepBtree* nsub = node->CopyToEndFrom(pos.index, len);
    sub->edges_[begin] = nsub;
    sub = nsub;
  }
  return result;
}

CopyResult CordRepBtree::CopyPrefix(size_t n, bool allow_folding) {
  CordRepBtree* node = this;
  int height = node->height();
  // Folding drops upper levels whose first edge holds the whole prefix. A caller that puts the
  // result in place of an existing child must turn it off, because the result then has to keep the
  // height of this node.
  if (allow_folding) {
    CordRep* front = node->Edge(kFront);
    while (front->length >= n) {
      if (--height < 0) return {MakeSubstring(CordRep::Ref(front), 0, n), -1};
      node = front->btree();
      front = node->Edge(kFront);
    }
  }
  if (node->length == n) return {CordRep::Ref(node), height};

  Position pos = node->IndexOf(n);
  CordRepBtree* sub = node->CopyBeginTo(pos.index, n);
  const CopyResult result = {sub, height};
  // A remainder of 0 means that the prefix ends between two edges and nothing more is cut.
  // Otherwise the slot after the fully kept edges takes a partial copy, made in the same way one
  // level down.
  while (pos.n != 0) {
    CordRep* const edge = node->Edge(pos.index);
    const size_t slot = pos.index;
    const size_t len = pos.n;
    sub->set_end(slot + 1);
    if (--height < 0) {
      sub->edges_[slot] = MakeSubstring(CordRep::Ref(edge), 0, len);
      return result;
    }
    node = edge->btree();
    pos = node->IndexOf(len);
    CordRepBtree* nsub = node->CopyBeginTo(pos.index, len);
    sub->edges_[slot] = nsub;
    sub = nsub;
  }
  return result;
}

// Leaves this tree unchanged and requires offset + n to be within its length. It goes down to the
// lowest node where the range crosses an edge border, then joins a suffix of the first edge,
// references to the whole edges between, and a prefix of the last edge.
CordRep* CordRepBtree::SubTree(size_t offset, size_t n) {
  if (n == 0) return nullptr;
  CordRepBtree* node = this;
  int height = node->height();
  Position front = node->IndexOf(offset);
  CordRep* left = node->edges_[front.index];
  while (front.n + n <= left->length) {
    if (--height < 0) return MakeSubstring(CordRep::Ref(left), front.n, n);
    node = left->btree();
    front = node->IndexOf(front.n);
    left = node->edges_[front.index];
  }

  // The range spans edges front.index to back.index of `node`.
  size_t end_offset = front.n + n;
  size_t back_index = front.index;
  // With edges of 10, 20 and 30 bytes, offset 5 and n 40, this starts at 45, goes to 35 and then
  // 15, and stops at edge 2 with 15 bytes to keep. A range ending exactly on a border stays in the
  // edge before it, so the prefix is never empty.
  while (end_offset > node->edges_[back_index]->length) {
    end_offset -= node->edges_[back_index]->length;
    ++back_index;
  }
  CordRep* const right = node->edges_[back_index];

  CopyResult prefix, suffix;
  if (height > 0) {
    suffix = left->btree()->CopySuffix(front.n);
    prefix = right->btree()->CopyPrefix(end_offset);
  } else {
    suffix = {MakeSubstring(CordRep::Ref(left), front.n), -1};
    prefix = {MakeSubstring(CordRep::Ref(right), 0, end_offset), -1};
  }

  int new_height = height;
  // With no whole edges in between, only the two cut pieces remain, and both may have been folded
  // to lower trees. The new node then sits just above the taller one. Whole edges in between would
  // fix the height at that of the node.
  if (back_index == front.index + 1) new_height = std::max(suffix.height, prefix.height) + 1;
  CordRepBtree* sub = New(new_height);
  size_t end = 0;
  sub->edges_[end++] = RaiseTo(suffix.edge, suffix.height, new_height - 1);
  for (size_t i = front.index + 1; i < back_index; ++i) {
    sub->edges_[end++] = CordRep::Ref(node->edges_[i]);
  }
  sub->edges_[end++] = RaiseTo(prefix.edge, prefix.height, new_height - 1);
  sub->set_end(end);
  sub->length = n;
  return sub;
}

CordRep* CordRepBtree::RemoveSuffix(CordRepBtree* tree, size_t n) {
  if (n == 0) return tree;
  if (n >= tree->length) {
    CordRep::Unref(tree);
    return nullptr;
  }
  size_t length = tree->length - n;
  int height = tree->height();
  bool is_mutable = tree->refcount.IsOne();

  // Strip nodes whose kept bytes all lie in their first edge.
  Position pos = tree->IndexOfLength(length);
  while (pos.index == tree->begin()) {
    // The node goes away but its first edge lives on. That edge may be resized in place later only
    // if each node above it was owned, which `is_mutable` tracks down the path.
    CordRep* edge = ExtractFront(tree);
    is_mutable &= edge->refcount.IsOne();
    if (height-- == 0) return ResizeEdge(edge, length, is_mutable);
    tree = edge->btree();
    pos = tree->IndexOfLength(length);
  }

  // The cut is not in the first edge here, so this top node keeps at least two edges.
  CordRepBtree* top = tree = ConsumeBeginTo(tree, pos.index + 1, length, &is_mutable);
  CordRep* edge = tree->Edge(pos.index);
  length = pos.n;
  // Follows the cut down to the data edge. It ends early when the cut falls on an edge border,
  // where the last edge is kept whole.
  while (length != edge->length) {
    if (height-- == 0) {
      tree->edges_[pos.index] = ResizeEdge(edge, length, is_mutable);
      return top;
    }
    if (!edge->refcount.IsOne()) {
      // Under a shared child nothing can be changed, so the rest of the path is copied in one go.
      // Folding is off because the copy must have the height this slot requires. The old child is
      // released only after the copy has referenced what it keeps.
      tree->edges_[pos.index] = edge->btree()->CopyPrefix(length, false).edge;
      CordRep::Unref(edge);
      return top;
    }
    CordRepBtree* child = edge->btree();
    const size_t slot = pos.index;
    pos = child->IndexOfLength(length);
    tree->edges_[slot] = child = ConsumeBeginTo(child, pos.index + 1, length, &is_mutable);
    tree = child;
    edge = tree->Edge(pos.index);
    length = pos.n;
  }
  return top;
}

bool CordRepBtree::IsFlat(std::string_view* fragment) const {
  if (height() == 0 && size() == 1) {
    if (fragment) *fragment = EdgeData(Edge(begin()));
    return true;
  }
  return false;
}

bool CordRepBtree::IsFlat(size_t offset, size_t n, std::string_view* fragment) const {
  if (n == 0) return false;
  int height = this->height();
  const CordRepBtree* node = this;
  while (true) {
    const Position front = node->IndexOf(offset);
    const CordRep* edge = node->Edge(front.index);
    // The edge holds the first byte but not the last, so the range crosses into another edge.
    if (edge->length < front.n + n) return false;
    if (--height < 0) {
      if (fragment) *fragment = EdgeData(edge).substr(front.n, n);
      return true;
    }
    offset = front.n;
    node = edge->btree();
  }
}

// All the ownership checks come before the first write, so an empty result leaves the tree as it
// was. On success the returned bytes already count as part of the tree, and the caller must fill
// all of them.
core::Span<char> CordRepBtree::GetAppendBuffer(size_t size) {
  // Appends of small pieces run this once per piece: the nodes above the leaf stay in registers.
  constexpr int kMaxStacklessHeight = 3;
  const int height = this->height();
  if (height > kMaxStacklessHeight) return GetAppendBufferSlow(size);
  CordRepBtree* above[kMaxStacklessHeight] = {nullptr, nullptr, nullptr};  // by height - 1
  CordRepBtree* node = this;
  switch (height) {
    case 3:
      above[2] = node;
      node = node->Edge(kBack)->btree();
      if (!node->refcount.IsOne()) return {};
      [[fallthrough]];
    case 2:
      above[1] = node;
      node = node->Edge(kBack)->btree();
      if (!node->refcount.IsOne()) return {};
      [[fallthrough]];
    case 1:
      above[0] = node;
      node = node->Edge(kBack)->btree();
      if (!node->refcount.IsOne()) return {};
      [[fallthrough]];
    default:
      break;
  }
  CordRep* const edge = node->Edge(kBack);
  if (!edge->refcount.IsOne() || !edge->IsFlat()) return {};
  CordRepFlat* const flat = edge->flat();
  const size_t avail = flat->Capacity() - flat->length;
  if (avail == 0) return {};
  const size_t delta = std::min(size, avail);
  core::Span<char> span(flat->Data() + flat->length, delta);
  // The flat, its leaf and the nodes above grow by the same amount, keeping each length equal to
  // the sum of its edges.
  flat->length += delta;
  node->length += delta;
  switch (height) {
    case 3:
      above[2]->length += delta;
      [[fallthrough]];
    case 2:
      above[1]->length += delta;
      [[fallthrough]];
    case 1:
      above[0]->length += delta;
      [[fallthrough]];
    default:
      break;
  }
  return span;
}

// Does the same for taller trees, with the nodes above the leaf kept in an array. Like the fast
// path, it doesn't check the root's own count.
core::Span<char> CordRepBtree::GetAppendBufferSlow(size_t size) {
  CordRepBtree* stack[kMaxDepth];
  int depth = 0;
  CordRepBtree* node = this;
  while (node->height() > 0) {
    stack[depth++] = node;
    node = node->Edge(kBack)->btree();
    if (!node->refcount.IsOne()) return {};
  }
  CordRep* edge = node->Edge(kBack);
  if (!edge->refcount.IsOne() || !edge->IsFlat()) return {};
  CordRepFlat* flat = edge->flat();
  const size_t avail = flat->Capacity() - flat->length;
  if (avail == 0) return {};
  const size_t delta = std::min(size, avail);
  core::Span<char> span(flat->Data() + flat->length, delta);
  flat->length += delta;
  node->length += delta;
  while (depth > 0) stack[--depth]->length += delta;
  return span;
}

// Until the flat has passed every check nothing is changed, so a failed attempt returns the
// original tree and no flat.
CordRepBtree::ExtractResult CordRepBtree::ExtractAppendBuffer(CordRepBtree* tree,
                                                              size_t extra_capacity) {
  ExtractResult result{tree, nullptr};
  CordRepBtree* stack[kMaxDepth];
  int depth = 0;
  CordRepBtree* node = tree;
  while (node->height() > 0) {
    if (!node->refcount.IsOne()) return result;
    stack[depth++] = node;
    node = node->Edge(kBack)->btree();
  }
  if (!node->refcount.IsOne()) return result;
  CordRep* rep = node->Edge(kBack);
  if (!rep->IsFlat() || !rep->refcount.IsOne()) return result;
  CordRepFlat* flat = rep->flat();
  const size_t length = flat->length;
  if (flat->Capacity() - length < extra_capacity) return result;
  result.extracted = flat;

  // Free the nodes that held only the flat.
  while (node->size() == 1) {
    Delete(node);
    if (--depth < 0) {
      result.tree = nullptr;
      return result;
    }
    node = stack[depth];
  }
  // The edge is dropped without releasing it, as its reference now belongs to the extracted flat
  // or its node is already freed.
  node->set_end(node->end() - 1);
  node->length -= length;
  while (depth > 0) stack[--depth]->length -= length;

  // Strip single-edge nodes from the top.
  CordRep* top = tree;
  while (top->btree()->size() == 1) {
    CordRepBtree* single = top->btree();
    const int height = single->height();
    top = single->Edge(single->begin());
    Delete(single);
    if (height == 0) break;
  }
  result.tree = top;
  return result;
}

namespace {

// Adds the data edges of `tree` at the back of the rebuilt levels in `stack` (level 0 first,
// null past the top). With `consume`, the tree's reference is used up.
void RebuildInto(CordRepBtree** stack, CordRepBtree* tree, bool consume) {
  // An owned node hands its references over to the new tree. Under a shared node, or one that
  // isn't consumed, each data edge gets an additional reference and the old nodes stay intact.
  const bool owned = consume && tree->refcount.IsOne();
  if (tree->height() == 0) {
    for (CordRep* edge : tree->Edges()) {
      if (!owned) CordRep::Ref(edge);
      int height = 0;
      const size_t length = edge->length;
      CordRepBtree* node = stack[0];
      OpResult result = node->AddEdge<kBack>(true, edge, length);
      // Works like a carry: a full node stays where it is, a new sibling takes its place in the
      // stack, and that sibling is added one level up. The seventh edge thus starts a second leaf
      // and, with no level above, creates a root over both.
      while (result.action == CordRepBtree::kPopped) {
        stack[height] = result.tree;
        if (stack[++height] == nullptr) {
          result.action = CordRepBtree::kSelf;
          stack[height] = CordRepBtree::New(node, result.tree);
        } else {
          node = stack[height];
          result = node->AddEdge<kBack>(true, result.tree, length);
        }
      }
      while (stack[++height] != nullptr) stack[height]->length += length;
    }
  } else {
    for (CordRep* rep : tree->Edges()) RebuildInto(stack, rep->btree(), owned);
  }
  if (consume) {
    if (owned) {
      CordRepBtree::Delete(tree);
    } else {
      CordRep::Unref(tree);
    }
  }
}

}  // namespace

CordRepBtree* CordRepBtree::Rebuild(CordRepBtree* tree) {
  // The slots after the first start as null, which marks the end of the levels in use. The highest
  // one that isn't null is the new root.
  CordRepBtree* stack[kMaxDepth + 2] = {New(0)};
  RebuildInto(stack, tree, /*consume=*/true);
  CordRepBtree* top = stack[0];
  for (int i = 1; stack[i] != nullptr; ++i) top = stack[i];
  return top;
}

void CordRepBtree::Destroy(CordRepBtree* tree) {
  for (CordRep* edge : tree->Edges()) CordRep::UnrefFast(edge);
  Delete(tree);
}

// An empty node passes by itself if its length is 0, but as an edge it is rejected, since edges of
// length 0 are invalid.
bool CordRepBtree::IsValid(const CordRepBtree* tree) {
  if (tree == nullptr || !tree->IsBtree()) return false;
  if (tree->height() > kMaxHeight) return false;
  if (tree->begin() > tree->end() || tree->end() > kMaxCapacity) return false;
  size_t length = 0;
  for (const CordRep* edge : tree->Edges()) {
    if (edge == nullptr || edge->length == 0) return false;
    length += edge->length;
    if (tree->height() > 0) {
      if (!edge->IsBtree() || edge->btree()->height() != tree->height() - 1) return false;
      if (!IsValid(edge->btree())) return false;
    } else if (!IsDataEdge(edge)) {
      return false;
    }
  }
  return length == tree->length;
}

}  // namespace cord_internal
}  // namespace core
