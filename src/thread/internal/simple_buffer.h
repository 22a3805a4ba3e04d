// SimpleBuffer: the threaded logger's byte queue, a double-ended queue of malloc'd blocks.
//
// A block is a 32-bit used count followed by its data: 32,752 data bytes, or the write's length
// when that is larger. One write is never split across blocks: it goes into the last block when
// that has room for all of it, else into a new block. Reads take bytes in write order; a read of
// the length of a write that started a new block finds it at the start of that block. Not
// thread-safe: the logger guards it with its lock.
#ifndef THREAD_INTERNAL_SIMPLE_BUFFER_H_
#define THREAD_INTERNAL_SIMPLE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace threadlogger {
namespace internal {

class SimpleBuffer {
 public:
  static constexpr size_t kBlockDataBytes = 0x7FF0;  // 32,752

  SimpleBuffer() = default;
  SimpleBuffer(const SimpleBuffer&) = delete;
  SimpleBuffer& operator=(const SimpleBuffer&) = delete;
  ~SimpleBuffer();

  void Write(const void* data, size_t length);
  // The next `length` bytes, valid until the next Read; the queue must hold them (fatal check).
  const char* Read(size_t length);
  // Whether every written byte has been read.
  bool Empty() const;

  // The allocation size of each live block, front first.
  std::vector<size_t> BlockSizesForTesting() const;

 private:
  // One malloc allocation: the used count, then the data.
  struct Block {
    uint32_t used;
    char* data() { return reinterpret_cast<char*>(this) + sizeof(uint32_t); }
  };

  std::deque<Block*> block_;
  std::deque<size_t> block_size_;  // allocation size of each block, parallel to block_
  size_t next_read_offset_ = 0;  // into the front block
};

}  // namespace internal
}  // namespace threadlogger

#endif  // THREAD_INTERNAL_SIMPLE_BUFFER_H_
