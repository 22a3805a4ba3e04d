// CordInputStream: a zero-copy input stream over a cord's bytes. Chunks are the cord's own
// chunks (aliasing is allowed); ReadCord shares the cord's nodes instead of copying. The cord
// must outlive the stream and stay unchanged while it is read. Never allocates, except for the
// cords ReadCord makes. Not thread-safe.
#ifndef MSG_IO_CORD_INPUT_STREAM_H_
#define MSG_IO_CORD_INPUT_STREAM_H_

#include <cstddef>
#include <cstdint>

#include "core/strings/cord.h"
#include "msg/io/zero_copy_stream.h"

namespace msg {
namespace io {

class CordInputStream final : public ZeroCopyInputStream {
 public:
  explicit CordInputStream(const core::Cord* cord);

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override { return static_cast<int64_t>(length_ - bytes_remaining_); }
  bool ReadCord(core::Cord* cord, int count) override;
  bool AllowsAliasing() const override { return true; }

 private:
  // Takes the chunk at the iterator as the current one.
  void LoadChunkAtIterator();

  // Invariant: the iterator's current chunk is [data_, data_ + size_), of which the last
  // available_ bytes are not handed out yet; bytes_remaining_ counts from the first of those.
  core::Cord::ChunkIterator it_;
  const size_t length_;
  size_t bytes_remaining_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  size_t available_ = 0;
};

}  // namespace io
}  // namespace msg

#endif  // MSG_IO_CORD_INPUT_STREAM_H_
