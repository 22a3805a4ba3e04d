// Walks the data edges of a cord B-tree in order, remembering per level the current node and
// edge index. Reads the tree only; the tree must not change while a navigator is on it.
#ifndef CORE_STRINGS_INTERNAL_CORD_REP_BTREE_NAVIGATOR_H_
#define CORE_STRINGS_INTERNAL_CORD_REP_BTREE_NAVIGATOR_H_

#include <cstddef>
#include <cstdint>

#include "core/strings/internal/cord_internal.h"
#include "core/strings/internal/cord_rep_btree.h"

namespace core {
namespace cord_internal {

class CordRepBtreeNavigator {
 public:
  // An edge and an offset in it; a null edge means the walk ran past the end, with `offset` the
  // bytes still to skip.
  struct Position {
    CordRep* edge;
    size_t offset;
  };
  // A new reference on the bytes read (null past the end) and the offset in the current edge
  // where the read ended.
  struct ReadResult {
    CordRep* tree;
    size_t n;
  };

  // True once positioned on a tree.
  bool btree() const { return height_ >= 0; }
  CordRepBtree* root() const { return node_[height_]; }
  CordRep* Current() const { return node_[0]->Edge(index_[0]); }

  // Positions at the first edge of `tree` and returns it.
  CordRep* InitFirst(CordRepBtree* tree);
  // The next edge, or null at the end.
  CordRep* Next();
  // The edge holding byte `offset` and the offset in it; a null edge beyond the end.
  Position Seek(size_t offset);
  // Skips n bytes from the start of the current edge.
  Position Skip(size_t n);
  // Reads n bytes from `edge_offset` in the current edge and moves to the edge where the read
  // ends.
  ReadResult Read(size_t edge_offset, size_t n);

  void Reset() { height_ = -1; }

 private:
  // Offset of the current edge from the start of the tree.
  size_t CurrentOffset() const;
  CordRep* NextUp();

  int height_ = -1;
  uint8_t index_[CordRepBtree::kMaxDepth];
  CordRepBtree* node_[CordRepBtree::kMaxDepth];
};

}  // namespace cord_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CORD_REP_BTREE_NAVIGATOR_H_
