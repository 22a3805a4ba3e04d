/*
 * Hands out a cord B-tree's bytes as string views, pairing each navigator move with an update of
 * remaining_. Init must come first. The caller tracks how much of the last chunk is unused and
 * passes it back as chunk_size, from which Skip and Read find their offset in the current edge.
 */
#include "core/strings/internal/cord_rep_btree_reader.h"

namespace core {
namespace cord_internal {

std::string_view CordRepBtreeReader::Init(CordRepBtree* tree) {
  CordRep* edge = navigator_.InitFirst(tree);
  remaining_ = tree->length - edge->length;
  return EdgeData(edge);
}

std::string_view CordRepBtreeReader::Next() {
  // Returns before the navigator can give its null edge, which would be dereferenced below.
  if (remaining_ == 0) return {};
  CordRep* edge = navigator_.Next();
  remaining_ -= edge->length;
  return EdgeData(edge);
}

std::string_view CordRepBtreeReader::Seek(size_t offset) {
  const CordRepBtreeNavigator::Position pos = navigator_.Seek(offset);
  if (pos.edge == nullptr) {
    remaining_ = 0;
    return {};
  }
  // offset - pos.offset is where the edge starts in the tree.
  remaining_ = length() - (offset - pos.offset) - pos.edge->length;
  return EdgeData(pos.edge).substr(pos.offset);
}

std::string_view CordRepBtreeReader::Skip(size_t skip, size_t chunk_size) {
  CordRep* edge = navigator_.Current();
  const size_t edge_offset = edge->length - chunk_size;
  const CordRepBtreeNavigator::Position pos = navigator_.Skip(edge_offset + chunk_size + skip);
  if (pos.edge == nullptr) {
    remaining_ = 0;
    return {};
  }
  // Bytes from the start of the old edge to the start of the new one, over the old remainder.
  const size_t passed = edge_offset + chunk_size + skip - pos.offset;
  remaining_ -= passed - edge->length + pos.edge->length;
  return EdgeData(pos.edge).substr(pos.offset);
}

std::string_view CordRepBtreeReader::Read(size_t n, size_t chunk_size, CordRep** tree) {
  CordRep* edge = chunk_size != 0 ? navigator_.Current() : navigator_.Next();
  const size_t offset = chunk_size != 0 ? edge->length - chunk_size : 0;
  const CordRepBtreeNavigator::ReadResult result = navigator_.Read(offset, n);
  *tree = result.tree;

  if (n < chunk_size) return EdgeData(edge).substr(result.n);

  // Bytes after the old edge that the read took.
  const size_t consumed = n - chunk_size;
  if (consumed >= remaining_) {
    remaining_ = 0;
    return {};
  }
  edge = navigator_.Current();
  // consumed - result.n is the length of the edges passed whole. With 5-byte edges, 2 unread bytes
  // and n = 8, consumed is 6 and result.n is 1, so 5 passed bytes plus the new edge's 5 come off.
  remaining_ -= consumed - result.n + edge->length;
  return EdgeData(edge).substr(result.n);
}

}  // namespace cord_internal
}  // namespace core
