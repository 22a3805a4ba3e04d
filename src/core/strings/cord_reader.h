// CordReader: a byte source over a cord, read chunk by chunk. Large transfers share the cord's
// nodes instead of copying: into a CordByteSink as one shared sub-tree, into other sinks as
// external memory that keeps a reference on the node it lends.
//
// No locking: one thread at a time. The cord must outlive the reader and stay unchanged while it
// is read.
#ifndef CORE_STRINGS_CORD_READER_H_
#define CORE_STRINGS_CORD_READER_H_

#include <cstddef>
#include <string_view>

#include "core/strings/bytestream.h"
#include "core/strings/cord.h"
#include "core/strings/internal/cord_rep_btree_reader.h"

namespace strings {

class CordReader : public ByteSource {
 public:
  explicit CordReader(const core::Cord& cord) { ResetInternal(cord); }

  size_t Available() const override { return size_ - position(); }
  std::string_view Peek() override;
  void Skip(size_t n) override;
  void CopyTo(ByteSink* sink, size_t n) override;

  // The next n bytes as a cord sharing the reader's nodes; advances past them. Asking for more
  // than is available logs an error and returns what there is.
  core::Cord ReadCord(size_t n);

 private:
  void ResetInternal(const core::Cord& cord);
  size_t position() const { return chunk_end_ - chunk_.size(); }
  bool btree() const { return btree_reader_.btree(); }
  // Moves to the next B-tree edge; false at the end.
  bool BtreeAdvance();
  void BtreeSkipSlowPath(size_t n);
  // Passes n bytes on piece by piece, lending pieces of the sink's minimum external length.
  void CopyToWithSharing(ByteSink* sink, size_t n);

  const core::Cord* cord_ = nullptr;
  size_t size_ = 0;
  size_t chunk_end_ = 0;
  std::string_view chunk_;
  core::cord_internal::CordRep* leaf_ = nullptr;
  core::cord_internal::CordRepBtreeReader btree_reader_;
};

}  // namespace strings

#endif  // CORE_STRINGS_CORD_READER_H_
