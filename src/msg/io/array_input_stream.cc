/*
 * Walks a position through the array, handing out pointers into it. Next records the size of its
 * chunk, which bounds a following BackUp; BackUp, Skip and a failed Next reset it to 0, so a chunk
 * can be given back only once.
 */
#include "msg/io/array_input_stream.h"

#include <algorithm>

#include "core/log/check.h"

namespace msg {
namespace io {

ArrayInputStream::ArrayInputStream(const void* data, int size, int block_size)
    : data_(static_cast<const uint8_t*>(data)),
      size_(size),
      block_size_(block_size > 0 ? block_size : size) {}

bool ArrayInputStream::Next(const void** data, int* size) {
  if (position_ >= size_) {
    last_returned_size_ = 0;
    return false;
  }
  // With 10 bytes and a block size of 4 the chunks are 4, 4 and 2.
  last_returned_size_ = std::min(block_size_, size_ - position_);
  *data = data_ + position_;
  *size = last_returned_size_;
  position_ += last_returned_size_;
  return true;
}

void ArrayInputStream::BackUp(int count) {
  CHECK_GT(last_returned_size_, 0) << "BackUp() can only be called after a successful Next().";
  CHECK_LE(count, last_returned_size_);
  CHECK_GE(count, 0);
  position_ -= count;
  last_returned_size_ = 0;
}

bool ArrayInputStream::Skip(int count) {
  CHECK_GE(count, 0);
  last_returned_size_ = 0;
  // Compares with the bytes left, as position_ + count could overflow an int.
  if (size_ - position_ < count) {
    position_ = size_;
    return false;
  }
  position_ += count;
  return true;
}

}  // namespace io
}  // namespace msg
