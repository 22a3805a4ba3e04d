// An IOBuffer is a DataBuffer with its own tracked read position and a pending-line-feed flag:
// while the flag is set, one line feed at the read position is skipped as soon as data arrives
// (through AppendRawBlock or AppendStringDestructive).
//
// It also carries, as plain data for the subsystems that give them a meaning, an optional second
// tracked position (owned: deleted by Clear and by destruction), a consumed-bytes count, a string
// and an int32 that starts at -1. Used by one thread at a time, like its base.
#ifndef UTIL_IOBUFFER_IOBUFFER_H_
#define UTIL_IOBUFFER_IOBUFFER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "strings/memblock.h"
#include "util/iobuffer/databuffer.h"

class IOBuffer : public DataBuffer {
 public:
  // The DataBuffer's sizes (record writers use 64, 16, 0).
  IOBuffer(int32_t max_block_size, int32_t headroom, int32_t initial_block_size);
  ~IOBuffer() override;

  // Deletes the second position, drops all data, clears the flag and the consumed count, and
  // empties the string (keeping its storage when it is at most 512 bytes).
  void Clear();

  // With a line feed pending and data at the read position: clears the flag, and when the next
  // byte is '\n' consumes it (the read offset and the consumed count grow by one).
  void SnarfLineFeed();

  // DataBuffer::AppendRawBlock, then SnarfLineFeed.
  void AppendRawBlock(const char* bytes, size_t n);
  // Moves the string's contents into the buffer without copying them (the caller's string is
  // left empty), then SnarfLineFeed.
  void AppendStringDestructive(std::string* str);

  // The release function of appended memory blocks: deletes the block (nothing for null).
  static void ReleaseMemBlock(void* block);

  TrackingDataPosition* read_position() { return &read_position_; }
  TrackingDataPosition* second_position() const { return second_position_; }
  // Takes ownership of `position` (a position on this buffer, or null), deleting any previous one.
  void set_second_position(TrackingDataPosition* position);

  int64_t consumed() const { return consumed_; }
  void set_consumed(int64_t consumed) { consumed_ = consumed; }
  std::string* mutable_aux_string() { return &aux_string_; }
  int32_t aux_int() const { return aux_int_; }
  void set_aux_int(int32_t value) { aux_int_ = value; }
  bool pending_line_feed() const { return pending_line_feed_; }
  void set_pending_line_feed(bool pending) { pending_line_feed_ = pending; }

 private:
  static constexpr size_t kMaxKeptStringCapacity = 512;

  void AppendMemBlock(strings::MemBlock* block);

  TrackingDataPosition read_position_;
  TrackingDataPosition* second_position_ = nullptr;
  int64_t consumed_ = 0;
  std::string aux_string_;
  int32_t aux_int_ = -1;
  bool pending_line_feed_ = false;
};

#endif  // UTIL_IOBUFFER_IOBUFFER_H_
