/*
 * Walks a cord chunk by chunk, handing out pointers into it. The iterator stays at the start of
 * the loaded chunk while available_ and bytes_remaining_ change together, so Skip and ReadCord
 * must add size_ - available_ when they move it. Next goes on to another chunk only when the
 * current one is used up, which leaves BackUp room to give bytes back.
 */
#include "msg/io/cord_input_stream.h"

#include <algorithm>
#include <string_view>

#include "core/log/check.h"

namespace msg {
namespace io {

CordInputStream::CordInputStream(const core::Cord* cord)
    : it_(cord->chunk_begin()), length_(cord->size()), bytes_remaining_(length_) {
  LoadChunkAtIterator();
}

void CordInputStream::LoadChunkAtIterator() {
  const std::string_view chunk = *it_;
  data_ = chunk.data();
  size_ = available_ = chunk.size();
}

bool CordInputStream::Next(const void** data, int* size) {
  if (available_ == 0) {
    if (bytes_remaining_ == 0) {
      size_ = 0;
      return false;
    }
    ++it_;
    LoadChunkAtIterator();
  }
  *data = data_ + size_ - available_;
  *size = static_cast<int>(available_);
  bytes_remaining_ -= available_;
  available_ = 0;
  return true;
}

void CordInputStream::BackUp(int count) {
  // A negative count becomes a huge size_t and fails this check too.
  CHECK_LE(static_cast<size_t>(count), size_ - available_);
  available_ += static_cast<size_t>(count);
  bytes_remaining_ += static_cast<size_t>(count);
}

bool CordInputStream::Skip(int count) {
  CHECK_GE(count, 0);
  const size_t n = static_cast<size_t>(count);
  if (available_ >= n) {
    available_ -= n;
    bytes_remaining_ -= n;
    return true;
  }
  if (n > bytes_remaining_) {
    core::Cord::Advance(&it_, size_ - available_ + bytes_remaining_);
    bytes_remaining_ = 0;
    size_ = available_ = 0;
    return false;
  }
  // With 100 bytes of a 1000-byte chunk used, Skip(950) moves the iterator 1050 from the chunk's
  // start, though only 950 come off bytes_remaining_.
  core::Cord::Advance(&it_, size_ - available_ + n);
  LoadChunkAtIterator();
  bytes_remaining_ -= n;
  return true;
}

bool CordInputStream::ReadCord(core::Cord* cord, int count) {
  if (count <= 0) return true;
  // Move the iterator to the first byte not handed out, then share the bytes from there.
  core::Cord::Advance(&it_, size_ - available_);
  const size_t before = bytes_remaining_;
  const size_t n = std::min(bytes_remaining_, static_cast<size_t>(count));
  cord->Append(core::Cord::AdvanceAndRead(&it_, n));
  bytes_remaining_ -= n;
  LoadChunkAtIterator();
  return static_cast<size_t>(count) <= before;
}

}  // namespace io
}  // namespace msg
