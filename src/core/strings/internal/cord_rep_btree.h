// The B-tree of cord data. Every cord tree of more than one chunk is a tree of CordRepBtree nodes
// of up to 6 edges; leaves (height 0) point at data edges (flats, external nodes, substrings of
// those), a node of height h > 0 at nodes of height h - 1. Height is at most 11.
//
// Invariants: 0 <= begin <= end <= 6; a node's length is the sum of its edges' lengths over
// [begin, end); no node is empty except a leaf being filled.
//
// Copy on write: a node is changed in place only when it is owned (its count tests as one and it
// was reached through owned nodes); otherwise the operation copies it. Every function takes the
// trees passed in as adopted references and returns a tree the caller owns.
#ifndef CORE_STRINGS_INTERNAL_CORD_REP_BTREE_H_
#define CORE_STRINGS_INTERNAL_CORD_REP_BTREE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/strings/internal/cord_internal.h"
#include "core/types/span.h"

namespace core {
namespace cord_internal {

class CordRepBtree : public CordRep {
 public:
  static constexpr size_t kMaxCapacity = 6;
  static constexpr int kMaxHeight = 11;
  static constexpr int kMaxDepth = kMaxHeight + 1;

  enum EdgeType { kFront, kBack };

  // The result of an update of one node: changed in place, replaced by a copy, or full, in
  // which case `tree` is a new sibling for the parent.
  enum Action { kSelf, kCopied, kPopped };
  struct OpResult {
    CordRepBtree* tree;
    Action action;
  };

  // An edge index and an offset (or a count of bytes) within that edge.
  struct Position {
    size_t index;
    size_t n;
  };

  // A partial copy and its height (-1 for a data edge).
  struct CopyResult {
    CordRep* edge;
    int height;
  };

  struct ExtractResult {
    CordRep* tree;
    CordRep* extracted;
  };

  int height() const { return storage[0]; }
  size_t begin() const { return storage[1]; }
  size_t end() const { return storage[2]; }
  size_t back() const { return static_cast<size_t>(storage[2]) - 1; }
  size_t size() const { return end() - begin(); }
  size_t index(EdgeType edge) const { return edge == kFront ? begin() : back(); }

  CordRep* Edge(size_t index) const { return edges_[index]; }
  CordRep* Edge(EdgeType edge) const { return edges_[index(edge)]; }
  core::Span<CordRep* const> Edges() const { return {edges_ + begin(), size()}; }
  core::Span<CordRep* const> Edges(size_t begin, size_t end) const {
    return {edges_ + begin, end - begin};
  }

  // A tree holding `rep`: a data edge goes into a new leaf, a B-tree is returned as it is.
  static CordRepBtree* Create(CordRep* rep);

  // Appends `rep` (adopted) at the back: data edges as one edge, trees merged.
  static CordRepBtree* Append(CordRepBtree* tree, CordRep* rep);
  // Appends copies of `data` in new flats, each with room for `extra` more bytes.
  static CordRepBtree* Append(CordRepBtree* tree, std::string_view data, size_t extra = 0);

  // [offset, offset + n) as a new reference: nothing for n == 0, a data edge when the range lies
  // in one edge, else a tree.
  CordRep* SubTree(size_t offset, size_t n);

  // The tree without its last n bytes; nothing when n >= length. A single remaining data edge
  // is returned as such.
  static CordRep* RemoveSuffix(CordRepBtree* tree, size_t n);

  // True with the data when the tree is one leaf of one edge.
  bool IsFlat(std::string_view* fragment) const;
  // True with the data when [offset, offset + n) lies in one data edge.
  bool IsFlat(size_t offset, size_t n, std::string_view* fragment) const;

  // Free room at the end of an owned last flat, at most `size` bytes; the lengths on the path
  // grow by the span's size. Requires this tree to test as one. Heights up to 3 (trees of up to
  // about 5 MiB in full flats) are walked without a stack.
  core::Span<char> GetAppendBuffer(size_t size);

  // Removes an owned last flat with at least `extra_capacity` free bytes from an owned tree.
  static ExtractResult ExtractAppendBuffer(CordRepBtree* tree, size_t extra_capacity = 1);

  // Rebuilds the tree with full nodes, which lowers its height.
  static CordRepBtree* Rebuild(CordRepBtree* tree);

  static void Destroy(CordRepBtree* tree);
  // Frees the node alone (its edges are someone else's now).
  static void Delete(CordRepBtree* tree) { ::operator delete(tree, sizeof(CordRepBtree)); }

  // Copies of the node with edges [begin, end) referenced (all six slots copied), [begin, end)
  // kept with a new length, or [begin, end) kept with a new length.
  CordRepBtree* Copy() const;
  CordRepBtree* CopyBeginTo(size_t end, size_t new_length) const;
  CordRepBtree* CopyToEndFrom(size_t begin, size_t new_length) const;

  CopyResult CopyPrefix(size_t n, bool allow_folding = true);
  CopyResult CopySuffix(size_t offset);

  Position IndexOf(size_t offset) const;
  Position IndexBeyond(size_t offset) const;
  Position IndexOfLength(size_t n) const;

  // A new node with no edges, over one edge, or over two nodes.
  static CordRepBtree* New(int height = 0);
  static CordRepBtree* New(CordRep* rep);
  static CordRepBtree* New(CordRepBtree* front, CordRepBtree* back);

  // Checks the invariants of the whole tree; false on the first violation.
  static bool IsValid(const CordRepBtree* tree);

  // The update machinery, public for the stack helpers of the implementation.
  template <EdgeType edge_type>
  OpResult AddEdge(bool owned, CordRep* edge, size_t delta);
  template <EdgeType edge_type>
  OpResult SetEdge(bool owned, CordRep* edge, size_t delta);
  template <EdgeType edge_type>
  void Add(CordRep* rep);
  template <EdgeType edge_type>
  void Add(core::Span<CordRep* const> edges);
  OpResult ToOpResult(bool owned) { return owned ? OpResult{this, kSelf} : OpResult{Copy(), kCopied}; }

  void set_begin(size_t begin) { storage[1] = static_cast<uint8_t>(begin); }
  void set_end(size_t end) { storage[2] = static_cast<uint8_t>(end); }
  void set_height(int height) { storage[0] = static_cast<uint8_t>(height); }

  CordRep* edges_[kMaxCapacity];

 private:
  void AlignBegin();
  void AlignEnd();
  template <EdgeType edge_type>
  std::string_view AddData(std::string_view data, size_t extra);
  template <EdgeType edge_type>
  static CordRepBtree* NewLeaf(std::string_view data, size_t extra);
  template <EdgeType edge_type>
  static CordRepBtree* AddCordRep(CordRepBtree* tree, CordRep* rep);
  template <EdgeType edge_type>
  static CordRepBtree* AddData(CordRepBtree* tree, std::string_view data, size_t extra);
  template <EdgeType edge_type>
  static CordRepBtree* Merge(CordRepBtree* dst, CordRepBtree* src);
  static CordRepBtree* AppendSlow(CordRepBtree* tree, CordRep* rep);
  core::Span<char> GetAppendBufferSlow(size_t size);
  static CordRepBtree* CreateSlow(CordRep* rep);
};
static_assert(sizeof(CordRepBtree) == 64);

inline CordRepBtree* CordRep::btree() { return static_cast<CordRepBtree*>(this); }
inline const CordRepBtree* CordRep::btree() const { return static_cast<const CordRepBtree*>(this); }

// Dissolves a substring into its child and start (taking over the substring's reference on the
// child when the substring is owned) and calls fn(rep, offset, length) with an adopted reference.
// Other nodes go to fn with offset 0 and their length.
template <typename Fn>
void Consume(CordRep* rep, Fn&& fn) {
  size_t offset = 0;
  const size_t length = rep->length;
  if (rep->IsSubstring()) {
    offset = rep->substring()->start;
    CordRep* child = rep->substring()->child;
    if (rep->refcount.IsOne()) {
      delete rep->substring();
    } else {
      CordRep::Ref(child);
      CordRep::Unref(rep);
    }
    rep = child;
  }
  fn(rep, offset, length);
}

// [offset, offset + n) of an adopted edge: the edge itself for the whole range, nothing for
// n == 0, else a substring (collapsed onto a substring's child).
CordRep* MakeSubstring(CordRep* rep, size_t offset, size_t n);
// The suffix of an adopted edge from offset.
inline CordRep* MakeSubstring(CordRep* rep, size_t offset) {
  return offset == 0 ? rep : MakeSubstring(rep, offset, rep->length - offset);
}

inline CordRepBtree* CordRepBtree::Create(CordRep* rep) {
  if (IsDataEdge(rep)) return New(rep);
  return CreateSlow(rep);
}

inline CordRepBtree* CordRepBtree::Append(CordRepBtree* tree, CordRep* rep) {
  if (IsDataEdge(rep)) return AddCordRep<kBack>(tree, rep);
  return AppendSlow(tree, rep);
}

}  // namespace cord_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CORD_REP_BTREE_H_
