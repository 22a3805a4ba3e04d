// CordOutputStream: a zero-copy output stream that builds a cord. Chunks are cord buffers that
// become part of the cord without a copy; WriteCord appends a cord's nodes without copying.
//
// Chunk sizes: while a size hint says more bytes are coming, a chunk is at most the bytes still
// expected; after that chunks grow with the cord (at least 128 bytes are asked for), each within
// the cord buffer's default limit. Consume hands the cord over. Never fails; not thread-safe.
#ifndef MSG_IO_CORD_OUTPUT_STREAM_H_
#define MSG_IO_CORD_OUTPUT_STREAM_H_

#include <cstddef>
#include <cstdint>

#include "core/strings/cord.h"
#include "core/strings/cord_buffer.h"
#include "msg/io/zero_copy_stream.h"

namespace msg {
namespace io {

class CordOutputStream final : public ZeroCopyOutputStream {
 public:
  // Starts a new cord. `size_hint` is the number of bytes expected in all, or 0.
  explicit CordOutputStream(size_t size_hint = 0);
  // Appends to `cord`, continuing in its own last buffer when it has room.
  explicit CordOutputStream(core::Cord cord, size_t size_hint = 0);
  // Appends to `cord`, continuing in `buffer` (whose bytes follow the cord's).
  CordOutputStream(core::Cord cord, core::CordBuffer buffer, size_t size_hint = 0);

  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override {
    return static_cast<int64_t>(cord_.size() + buffer_.length());
  }
  bool WriteCord(const core::Cord& cord) override;

  // The cord written so far; the stream goes on with an empty one.
  core::Cord Consume();

 private:
  enum class State {
    kEmpty,    // no private buffer
    kFull,     // the private buffer has no room left
    kPartial,  // the private buffer has room left
    kSteal,    // continue in the cord's own last buffer
  };

  core::Cord cord_;
  size_t size_hint_;
  State state_;
  // Bytes handed out that follow the cord's; appended to it when full or consumed.
  core::CordBuffer buffer_;
};

}  // namespace io
}  // namespace msg

#endif  // MSG_IO_CORD_OUTPUT_STREAM_H_
