// Reads a cord B-tree chunk by chunk: a navigator plus the count of bytes after the current edge.
// Reads the tree only; the tree must not change while it is read.
#ifndef CORE_STRINGS_INTERNAL_CORD_REP_BTREE_READER_H_
#define CORE_STRINGS_INTERNAL_CORD_REP_BTREE_READER_H_

#include <cstddef>
#include <string_view>

#include "core/strings/internal/cord_internal.h"
#include "core/strings/internal/cord_rep_btree.h"
#include "core/strings/internal/cord_rep_btree_navigator.h"

namespace core {
namespace cord_internal {

class CordRepBtreeReader {
 public:
  bool btree() const { return navigator_.btree(); }
  size_t length() const { return navigator_.root()->length; }
  // Bytes after the current edge.
  size_t remaining() const { return remaining_; }
  CordRep* Current() const { return navigator_.Current(); }
  CordRepBtreeNavigator& navigator() { return navigator_; }

  // Starts at the first edge; returns its data.
  std::string_view Init(CordRepBtree* tree);
  // The next edge's data; empty at the end.
  std::string_view Next();
  // The data from absolute `offset` to the end of its edge; empty beyond the end.
  std::string_view Seek(size_t offset);
  // Skips `skip` bytes past the current chunk, of which `chunk_size` bytes are still unread in
  // the current edge; returns the new chunk.
  std::string_view Skip(size_t skip, size_t chunk_size);
  // Reads n bytes as a new tree in *tree, starting inside the current edge when chunk_size (the
  // unread bytes of the current edge) is not zero, else at the next edge. Returns the new chunk.
  std::string_view Read(size_t n, size_t chunk_size, CordRep** tree);

  void Reset() { navigator_.Reset(); remaining_ = 0; }

 private:
  size_t remaining_ = 0;
  CordRepBtreeNavigator navigator_;
};

}  // namespace cord_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CORD_REP_BTREE_READER_H_
