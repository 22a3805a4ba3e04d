// EpsCopyOutputStream: the writer under all serialisation. Serialisers write through a raw
// pointer and may run up to kSlopBytes (16) bytes past end_ without a check; they call
// EnsureSpace before each field of at most 16 bytes, and the stream is entered only when the
// pointer has passed end_.
//
// Where the bytes go:
// - Writing directly (buffer_end_ null): into a chunk of the stream, or the caller's flat array;
//   end_ is 16 bytes before its true end, so the slop stays inside it.
// - Writing in the patch buffer (buffer_end_ set): into the 32-byte buffer_, whose first
//   (end_ - buffer_) bytes belong at buffer_end_, the last bytes of the previous chunk or a
//   chunk of at most 16 bytes; the slop lands in its second half and moves to the next chunk.
// After an error (the stream refused a chunk, or a flat array ran out) had_error_ is set and
// every later write goes to the patch buffer and is lost; callers test HadError at the end.
//
// A run of writes ends with Trim, which lands what is still in the patch buffer and gives the
// unwritten rest of the stream's chunk back to the stream. A flat array is written once: after
// Trim it accepts no further writes.
//
// Not thread-safe; allocates nothing of its own.
#ifndef MSG_IO_EPS_COPY_OUTPUT_STREAM_H_
#define MSG_IO_EPS_COPY_OUTPUT_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "msg/io/zero_copy_stream.h"

namespace core {
class Cord;
}  // namespace core

namespace msg {
namespace io {

// Wire types of the tags written here.
inline constexpr uint32_t kWireTypeLengthDelimited = 2;

class EpsCopyOutputStream {
 public:
  static constexpr int kSlopBytes = 16;
  // Strings and cords at least this long are handed to the stream instead of copied (strings
  // only when it allows aliasing).
  static constexpr int kMinAliasedSize = 512;

  // Writes into `stream`, which must outlive this object. *pp receives the first write
  // position; the first write asks the stream for room.
  EpsCopyOutputStream(ZeroCopyOutputStream* stream, bool deterministic, uint8_t** pp);
  // Writes into the `size` bytes at `data`, never outside them. *pp receives the first write
  // position.
  EpsCopyOutputStream(void* data, int size, bool deterministic, uint8_t** pp);
  EpsCopyOutputStream(const EpsCopyOutputStream&) = delete;
  EpsCopyOutputStream& operator=(const EpsCopyOutputStream&) = delete;

  // Returns a position with at least kSlopBytes writable bytes behind it.
  uint8_t* EnsureSpace(uint8_t* ptr) {
    if (__builtin_expect(ptr >= end_, 0)) return EnsureSpaceFallback(ptr);
    return ptr;
  }

  uint8_t* WriteRaw(const void* data, int size, uint8_t* ptr) {
    if (__builtin_expect(end_ - ptr < size, 0)) return WriteRawFallback(data, size, ptr);
    std::memcpy(ptr, data, static_cast<size_t>(size));
    return ptr + size;
  }
  // Like WriteRaw, but when aliasing is enabled large data is handed to the stream, which
  // keeps referring to it: the caller keeps it alive and unchanged as long as the output.
  uint8_t* WriteRawMaybeAliased(const void* data, int size, uint8_t* ptr) {
    if (aliasing_enabled_) return WriteAliasedRaw(data, size, ptr);
    return WriteRaw(data, size, ptr);
  }

  // A length-delimited field: tag, length and bytes.
  uint8_t* WriteString(uint32_t field_number, std::string_view s, uint8_t* ptr) {
    return WriteStringOutline(field_number, s, ptr);
  }
  uint8_t* WriteBytes(uint32_t field_number, std::string_view s, uint8_t* ptr) {
    return WriteStringOutline(field_number, s, ptr);
  }
  uint8_t* WriteStringMaybeAliased(uint32_t field_number, const std::string& s, uint8_t* ptr) {
    return WriteStringMaybeAliasedOutline(field_number, s, ptr);
  }
  uint8_t* WriteBytesMaybeAliased(uint32_t field_number, const std::string& s, uint8_t* ptr) {
    return WriteStringMaybeAliasedOutline(field_number, s, ptr);
  }

  // The cord's bytes. Short cords that fit are copied; others go to the stream's WriteCord,
  // which may share them. In a flat array a cord that does not fit is an error.
  uint8_t* WriteCord(const core::Cord& cord, uint8_t* ptr);
  // The cord preceded by its length as a varint.
  uint8_t* WriteCordOutline(const core::Cord& cord, uint8_t* ptr);

  // Ends a run of writes (see above) and returns the position for the next one, which must
  // begin with EnsureSpace.
  uint8_t* Trim(uint8_t* ptr);

  bool HadError() const { return had_error_; }
  // Aliasing is used only when the stream allows it.
  void EnableAliasing(bool enabled);
  void SetSerializationDeterministic(bool value) { is_serialization_deterministic_ = value; }
  bool IsSerializationDeterministic() const { return is_serialization_deterministic_; }
  // Bytes written through the stream so far, `ptr` being the current position. Only for a
  // stream-backed object.
  int64_t ByteCount(uint8_t* ptr) const;

  // The unchecked writers of serialisers: each writes at most 10 bytes at `ptr`, which must
  // have room for them (EnsureSpace gives 16), and returns the position after them.
  static uint8_t* UnsafeVarint(uint64_t value, uint8_t* ptr) {
    while (value >= 0x80) {
      *ptr++ = static_cast<uint8_t>(value | 0x80);
      value >>= 7;
    }
    *ptr++ = static_cast<uint8_t>(value);
    return ptr;
  }
  static uint8_t* WriteTag(uint32_t field_number, uint32_t wire_type, uint8_t* ptr) {
    return UnsafeVarint((field_number << 3) | wire_type, ptr);
  }
  static uint8_t* WriteLengthDelim(uint32_t field_number, uint32_t size, uint8_t* ptr) {
    ptr = WriteTag(field_number, kWireTypeLengthDelimited, ptr);
    return UnsafeVarint(size, ptr);
  }

 private:
  uint8_t* EnsureSpaceFallback(uint8_t* ptr);
  uint8_t* WriteRawFallback(const void* data, int size, uint8_t* ptr);
  uint8_t* WriteAliasedRaw(const void* data, int size, uint8_t* ptr);
  uint8_t* WriteStringOutline(uint32_t field_number, std::string_view s, uint8_t* ptr);
  uint8_t* WriteStringMaybeAliasedOutline(uint32_t field_number, const std::string& s,
                                          uint8_t* ptr);
  // Moves writing to the next place with room (see the header comment) and returns its start.
  uint8_t* Next();
  // Records an error and returns the start of the patch buffer, where later writes are lost.
  uint8_t* Error();
  // Bytes that may be written at `ptr` before asking for room, slop included.
  std::ptrdiff_t GetSize(uint8_t* ptr) const { return end_ + kSlopBytes - ptr; }

  uint8_t* end_;
  uint8_t* buffer_end_;
  uint8_t buffer_[2 * kSlopBytes];
  ZeroCopyOutputStream* const stream_;
  bool had_error_ = false;
  bool aliasing_enabled_ = false;
  bool is_serialization_deterministic_;
};

}  // namespace io
}  // namespace msg

#endif  // MSG_IO_EPS_COPY_OUTPUT_STREAM_H_
