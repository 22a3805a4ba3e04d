// Chained byte buffers.
//
// A DataBuffer is a growable byte buffer made of a chain of blocks (DataBufferBlock). A block is
// owned memory that the buffer allocates and fills, memory handed over by the caller with a
// release function, or borrowed memory that is never released. Blocks are shared between buffers
// without copying: a shared block carries a heap count of its holders, changed only atomically,
// and only the last holder releases the memory. Only blocks that are owned and not shared are
// ever written into in place.
//
// Read positions walk the chain: a DataPositionBase reads and can copy or share what it reads into
// any byte sink; a TrackingDataPosition is also kept informed by its buffer (it learns of the
// first block appended to an empty buffer, and goes back to offset 0 when the buffer is cleared).
//
// A buffer and its positions are used by one thread at a time; buffers on different threads may
// share blocks. Allocation: owned blocks come from the size-returning operator new and use the
// whole usable size; block records are recycled, up to eight per buffer.
#ifndef UTIL_IOBUFFER_DATABUFFER_H_
#define UTIL_IOBUFFER_DATABUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/commandlineflags.h"
#include "core/strings/bytestream.h"

VORNEL_DECLARE_int64(databuffer_copy_threshold_percent);

class DataBuffer;
class DataPositionBase;
class TrackingDataPosition;

// One block of a chain. [data_start, data_end) holds buffer bytes inside the memory area
// [mem_begin, mem_end); mem_end - data_end is the room left for appending.
struct DataBufferBlock {
  char* data_start = nullptr;
  char* data_end = nullptr;
  char* mem_begin = nullptr;
  char* mem_end = nullptr;
  // Null: owned memory, freed with its size. ReleaseMemory: owned memory described by the block
  // record `arg`. ReleaseRaw: borrowed memory. Anything else is called with `arg`.
  void (*release)(void*) = nullptr;
  void* arg = nullptr;
  // The number of holders while shared; null while the block has one holder.
  std::atomic<int64_t>* shared_count = nullptr;
  DataBufferBlock* next = nullptr;

  // Frees the memory area of the block record `block`.
  static void ReleaseMemory(void* block);
  // Releases nothing.
  static void ReleaseRaw(void* unused);

  size_t capacity() const { return static_cast<size_t>(mem_end - mem_begin); }
  size_t room() const { return static_cast<size_t>(mem_end - data_end); }
  bool appendable() const {
    return (release == nullptr || release == &ReleaseMemory) && shared_count == nullptr;
  }
  // Drops this holder and, when it was the last, releases the memory by the rules above.
  void ReleaseHolder();
};

class DataBuffer : public strings::ByteSink {
 public:
  // The maximum block size is raised to 128 when smaller; an initial block size outside
  // [1, maximum - 1] becomes the maximum. The first owned block keeps `headroom` bytes free in
  // front of its data.
  DataBuffer(int32_t max_block_size, int32_t headroom, int32_t initial_block_size);
  ~DataBuffer() override;

  // Copies n bytes to the end. Bytes that already sit at the end of the tail's data (written into
  // a buffer from GetAppendBuffer) are only committed.
  void Append(const char* bytes, size_t n) override;
  // Links more than 64 bytes as a borrowed block: the caller keeps them alive and unchanged for
  // the buffer's life. Up to 64 bytes are copied.
  void AppendRawBlock(const char* bytes, size_t n);
  // Links the span as a block that calls release(arg) when its last holder lets go; an empty span
  // calls release(arg) at once.
  void AppendExternalMemory(std::string_view data, void* arg, void (*release)(void*)) override;
  size_t MinAppendExternalMemoryLength() const override;
  char* GetAppendBuffer(size_t min_capacity, size_t desired_capacity, char* scratch,
                        size_t scratch_capacity, size_t* allocated) override;
  const void* GetTypeId() const override { return TypeTag(); }
  static const void* TypeTag() { return strings::TypeId::For<DataBuffer>(); }

  // Appends n bytes read at `position` (of another buffer), sharing blocks where worthwhile, and
  // advances the position. Running out of input is logged and stops the copy.
  void CopyFrom(DataPositionBase* position, size_t n);

  // Drops all data; tracked positions go back to offset 0 and wait for new data.
  void Clear();

  int64_t size() const { return size_; }
  int32_t max_block_size() const { return max_block_size_; }

  // The tracked-position list (const: positions register with buffers they only read).
  void AddPosition(TrackingDataPosition* position) const;
  void RemovePosition(TrackingDataPosition* position) const;

 private:
  friend class DataPositionBase;

  static constexpr int kMaxSpareRecords = 8;
  static constexpr size_t kMaxCopiedRawBlock = 64;
  static constexpr size_t kMinSharedCopy = 1000;

  DataBufferBlock* NewRecord();
  void RecycleRecord(DataBufferBlock* record);
  void LinkAtTail(DataBufferBlock* record);
  DataBufferBlock* NewOwnedBlock();
  void InternalAppendFallback(const char* bytes, size_t n);
  void InternalCopySmallRegion(DataPositionBase* position, size_t n);
  void UpdatePositionsWithoutBlock();

  DataBufferBlock* head_ = nullptr;
  DataBufferBlock* tail_ = nullptr;
  int64_t size_ = 0;
  int32_t max_block_size_;
  int32_t cur_block_size_;
  int32_t headroom_;
  int32_t spare_count_ = 0;
  DataBufferBlock* spare_ = nullptr;
  mutable TrackingDataPosition* positions_ = nullptr;
};

// A read position in a DataBuffer: the current block, the read pointer inside its data, and the
// bytes consumed since the start of the buffer.
class DataPositionBase : public strings::ByteSource {
 public:
  // At the start of `buffer`.
  explicit DataPositionBase(const DataBuffer* buffer);
  ~DataPositionBase() override = default;

  // The buffer's size minus the offset.
  size_t Available() const override;
  // The next non-empty run of bytes, without moving; empty at the end.
  std::string_view Peek() override { return PeekFast(); }
  std::string_view PeekFast();
  // Consumes n bytes; n must not exceed Available() (fatal check).
  void Skip(size_t n) override;
  // Copies the next n bytes into `sink` and consumes them, sharing blocks with sinks that can
  // keep external memory.
  void CopyTo(strings::ByteSink* sink, size_t n) override;
  // Forgets the buffer.
  virtual void Clear();

  const DataBuffer* buffer() const { return buffer_; }
  int64_t offset() const { return offset_; }

  // Moves the read pointer n bytes forward across blocks without changing the offset.
  void InternalAdvanceFallback(size_t n);
  // The release function of block records handed to other sinks: drops the record's holder.
  static void DeleteBlock(void* record);

 protected:
  // Puts the position on the first block of a buffer that had none when it was made.
  void AttachToHead();

 private:
  friend class DataBuffer;
  friend class IOBuffer;

  // Steps over exhausted blocks; false when no unread byte remains.
  bool FindUnread();

  const DataBuffer* buffer_;
  DataBufferBlock* block_ = nullptr;
  char* ptr_ = nullptr;
  int64_t offset_ = 0;
};

// A position that its buffer keeps informed.
class TrackingDataPosition : public DataPositionBase {
 public:
  explicit TrackingDataPosition(const DataBuffer* buffer);
  ~TrackingDataPosition() override;
  // Unregisters from the buffer and forgets it.
  void Clear() override;

 private:
  friend class DataBuffer;
  TrackingDataPosition* next_ = nullptr;
  TrackingDataPosition* prev_ = nullptr;
};

#endif  // UTIL_IOBUFFER_DATABUFFER_H_
