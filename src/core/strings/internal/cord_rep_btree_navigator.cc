/*
 * Keeps a cursor in a cord B-tree as one node and one edge index per level, level 0 being the leaf
 * and height_ the root. InitFirst fills every level and must run before any other move, since
 * those start from the stored path. Next and Skip climb only as far as they need and then refill
 * the levels below, while Seek starts again from the root. A move past the end returns null and
 * leaves the cursor where it was.
 */
#include "core/strings/internal/cord_rep_btree_navigator.h"

namespace core {
namespace cord_internal {

CordRep* CordRepBtreeNavigator::InitFirst(CordRepBtree* tree) {
  int height = height_ = tree->height();
  size_t index = tree->begin();
  node_[height] = tree;
  index_[height] = static_cast<uint8_t>(index);
  while (--height >= 0) {
    tree = tree->Edge(index)->btree();
    node_[height] = tree;
    index = tree->begin();
    index_[height] = static_cast<uint8_t>(index);
  }
  return node_[0]->Edge(index);
}

CordRep* CordRepBtreeNavigator::Next() {
  CordRepBtree* leaf = node_[0];
  if (index_[0] + 1u < leaf->end()) return leaf->Edge(++index_[0]);
  return NextUp();
}

// Stores nothing until it finds a level with a further edge, so at the end of the tree the cursor
// stays on the last edge and another Next returns null again.
CordRep* CordRepBtreeNavigator::NextUp() {
  int height = 0;
  size_t index;
  CordRepBtree* node;
  do {
    if (++height > height_) return nullptr;
    node = node_[height];
    index = index_[height] + 1u;
  } while (index == node->end());
  index_[height] = static_cast<uint8_t>(index);
  do {
    node = node->Edge(index)->btree();
    node_[--height] = node;
    index = node->begin();
    index_[height] = static_cast<uint8_t>(index);
  } while (height > 0);
  return node->Edge(index);
}

CordRepBtreeNavigator::Position CordRepBtreeNavigator::Seek(size_t offset) {
  CordRepBtree* node = node_[height_];
  if (offset >= node->length) return {nullptr, 0};
  CordRepBtree::Position pos = node->IndexOf(offset);
  index_[height_] = static_cast<uint8_t>(pos.index);
  for (int height = height_ - 1; height >= 0; --height) {
    node = node->Edge(pos.index)->btree();
    node_[height] = node;
    pos = node->IndexOf(pos.n);
    index_[height] = static_cast<uint8_t>(pos.index);
  }
  return {node->Edge(pos.index), pos.n};
}

// Once it has climbed, a whole subtree goes by in one subtraction. From the first of several
// 5-byte edges, n = 12 becomes 7, then 2, ending at offset 2 of the third.
CordRepBtreeNavigator::Position CordRepBtreeNavigator::Skip(size_t n) {
  int height = 0;
  size_t index = index_[0];
  CordRepBtree* node = node_[0];
  CordRep* edge = node->Edge(index);

  // Skip whole edges, climbing while a node is used up.
  while (n >= edge->length) {
    n -= edge->length;
    while (++index == node->end()) {
      if (++height > height_) return {nullptr, n};
      node = node_[height];
      index = index_[height];
    }
    edge = node->Edge(index);
  }

  // Descend to the leaf edge holding the offset.
  while (height > 0) {
    index_[height] = static_cast<uint8_t>(index);
    node = edge->btree();
    node_[--height] = node;
    const CordRepBtree::Position pos = node->IndexOf(n);
    index = pos.index;
    n = pos.n;
    edge = node->Edge(index);
  }
  index_[0] = static_cast<uint8_t>(index);
  return {edge, n};
}

// Each level adds only the edges before its index; the part of the subtree being walked is counted
// by the levels below.
size_t CordRepBtreeNavigator::CurrentOffset() const {
  size_t offset = 0;
  for (int height = 0; height <= height_; ++height) {
    const CordRepBtree* node = node_[height];
    for (size_t i = node->begin(); i < index_[height]; ++i) offset += node->Edge(i)->length;
  }
  return offset;
}

CordRepBtreeNavigator::ReadResult CordRepBtreeNavigator::Read(size_t edge_offset, size_t n) {
  CordRep* edge = Current();
  // Strictly less: a read ending exactly at the edge's end goes on below, so that the cursor moves
  // to the next edge.
  if (edge_offset + n < edge->length) {
    if (n == 0) return {nullptr, edge_offset};
    return {CordRepSubstring::Substring(edge, edge_offset, n), edge_offset + n};
  }
  // Must be taken before Seek moves the cursor.
  const size_t start = CurrentOffset() + edge_offset;
  CordRepBtree* tree = root();
  if (start + n > tree->length) return {nullptr, 0};
  CordRep* result = tree->SubTree(start, n);
  const Position end = Seek(start + n);
  return {result, end.edge != nullptr ? end.offset : 0};
}

}  // namespace cord_internal
}  // namespace core
