// ArrayInputStream: a zero-copy input stream over a byte array the caller owns and keeps alive
// and unchanged while the stream is used. Chunks point into the array (aliasing is allowed);
// each is at most the block size long. Never allocates.
#ifndef MSG_IO_ARRAY_INPUT_STREAM_H_
#define MSG_IO_ARRAY_INPUT_STREAM_H_

#include <cstdint>

#include "msg/io/zero_copy_stream.h"

namespace msg {
namespace io {

class ArrayInputStream final : public ZeroCopyInputStream {
 public:
  // A block size of 0 or less hands out the whole array as one chunk.
  ArrayInputStream(const void* data, int size, int block_size = -1);

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override { return position_; }
  bool AllowsAliasing() const override { return true; }

 private:
  const uint8_t* const data_;
  const int size_;
  const int block_size_;
  int position_ = 0;
  // Size of the chunk from the last Next, or 0 when BackUp is not allowed now.
  int last_returned_size_ = 0;
};

}  // namespace io
}  // namespace msg

#endif  // MSG_IO_ARRAY_INPUT_STREAM_H_
