/*
 * Appends writes to the last block and serves reads from the front one, freeing a used-up block
 * only at a later Read so that the pointer handed out before stays valid until then.
 */
#include "thread/internal/simple_buffer.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/log/check.h"

namespace threadlogger {
namespace internal {

static_assert(sizeof(uint32_t) == 4, "a block's used count takes 4 bytes");

SimpleBuffer::~SimpleBuffer() {
  for (Block* b : block_) free(b);
}

void SimpleBuffer::Write(const void* data, size_t length) {
  // Room is the allocation less the 4-byte count and the used bytes: with 32,000 used in a
  // standard block, 752 bytes still fit and 753 open a new one.
  if (block_.empty() || block_size_.back() - sizeof(uint32_t) - block_.back()->used < length) {
    const size_t size = sizeof(uint32_t) + std::max(kBlockDataBytes, length);
    auto* b = static_cast<Block*>(malloc(size));
    CHECK(b != nullptr);
    b->used = 0;
    block_.push_back(b);
    block_size_.push_back(size);
  }
  Block* last = block_.back();
  memcpy(last->data() + last->used, data, length);
  last->used += static_cast<uint32_t>(length);
}

const char* SimpleBuffer::Read(size_t length) {
  CHECK(!block_.empty());
  // A write that did not fit after the previous one starts the next block.
  while (next_read_offset_ == block_.front()->used && block_.size() > 1) {
    free(block_.front());
    block_.pop_front();
    block_size_.pop_front();
    next_read_offset_ = 0;
  }
  // A read must stay within one block. After writes of 30,000 and 5,000 bytes, which take two
  // blocks, a read of 35,000 fails the check below.
  const char* p = block_.front()->data() + next_read_offset_;
  next_read_offset_ += length;
  CHECK(next_read_offset_ <= block_.front()->used);
  return p;
}

bool SimpleBuffer::Empty() const {
  // The last block is kept after it is read out, so its offset decides. A second block is opened
  // only for a write of at least one byte, so two blocks mean unread data.
  return block_.empty() || (block_.size() == 1 && next_read_offset_ == block_.front()->used);
}

std::vector<size_t> SimpleBuffer::BlockSizesForTesting() const {
  return std::vector<size_t>(block_size_.begin(), block_size_.end());
}

}  // namespace internal
}  // namespace threadlogger
