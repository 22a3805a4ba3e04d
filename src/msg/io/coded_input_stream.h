// CodedInputStream: reads the wire format's primitives (varints, little-endian fixed-width
// integers, tags, raw bytes and strings) from a flat byte array or a ZeroCopyInputStream.
//
// Two limits bound every read:
// - the current limit (PushLimit/PopLimit), the end of the message being read; reaching it is a
//   normal end: ReadTag returns 0 there and ConsumedEntireMessage becomes true;
// - the total bytes limit (SetTotalBytesLimit, none by default), a defence against oversized
//   input; reaching it is an error that is logged at ERROR each time a read runs into it.
//
// Invariants: [buffer_, buffer_end_) are the readable bytes of the current chunk, already cut
// back to the closest limit; the buffer_size_after_limit_ bytes after buffer_end_ belong to the
// chunk but lie behind a limit. total_bytes_read_ counts every byte taken from the input,
// those behind a limit included, and never exceeds INT_MAX: the overflow_bytes_ of the current
// chunk past INT_MAX are kept aside.
//
// Reads that fit in the current chunk are inline; the out-of-line fallbacks handle chunk ends
// and limits. Every read returns false (ReadTag: 0) at the end of the input, on a malformed
// varint or at a limit; the position is then unspecified. Destruction gives every byte read
// ahead back to the input stream, so reading can go on from the next unread byte.
//
// Not thread-safe. Allocates only for the strings and cords it is asked to read.
#ifndef MSG_IO_CODED_INPUT_STREAM_H_
#define MSG_IO_CODED_INPUT_STREAM_H_

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/strings/internal/resize_uninitialized.h"
#include "msg/io/zero_copy_stream.h"

namespace core {
class Cord;
}  // namespace core
namespace strings {
class ByteSink;
}  // namespace strings

namespace msg {

class DescriptorPool;
class MessageFactory;
class MessageLite;
class ZeroCopyCodedInputStream;

namespace io {

class CodedInputStream {
 public:
  // A varint is at most this many bytes long; a 32-bit value needs at most 5 of them.
  static constexpr int kMaxVarintBytes = 10;
  static constexpr int kMaxVarint32Bytes = 5;

  // Reads from `input`, which must outlive this object. Fetches the first chunk at once.
  explicit CodedInputStream(ZeroCopyInputStream* input);
  // Reads `size` bytes at `buffer`; the current limit starts at `size`.
  CodedInputStream(const uint8_t* buffer, int size);
  CodedInputStream(const CodedInputStream&) = delete;
  CodedInputStream& operator=(const CodedInputStream&) = delete;
  ~CodedInputStream();

  // True when reading a flat array.
  bool IsFlat() const { return input_ == nullptr; }

  // Skips `count` bytes; false at the end of the input or at a limit.
  bool Skip(int count) {
    if (count < 0) return false;
    const int in_buffer = BufferSize();
    if (count <= in_buffer) {
      Advance(count);
      return true;
    }
    return SkipFallback(count, in_buffer);
  }

  // The unread bytes of the current chunk, fetching the next chunk when it is used up. The
  // bytes stay valid until the next read; nothing is consumed.
  bool GetDirectBufferPointer(const void** data, int* size);

  bool ReadRaw(void* buffer, int size);
  // Replaces the contents of `buffer` with the next `size` bytes.
  bool ReadString(std::string* buffer, int size) {
    if (size < 0) return false;
    if (BufferSize() >= size) {
      core::strings_internal::STLStringResizeUninitialized(buffer, static_cast<size_t>(size));
      if (size > 0) std::memcpy(buffer->data(), buffer_, static_cast<size_t>(size));
      Advance(size);
      return true;
    }
    return ReadStringFallback(buffer, size);
  }

  // Replaces the contents of `cord` with the next `size` bytes. Large reads from a stream go to
  // the stream's own ReadCord, which may share its data instead of copying.
  bool ReadCord(core::Cord* cord, int size);
  // Appends the next `size` bytes to `sink`, handing large reads to the stream in the same way.
  bool CopyToByteSink(strings::ByteSink* sink, int size);

  bool ReadLittleEndian32(uint32_t* value) {
    if (BufferSize() >= static_cast<int>(sizeof(*value))) {
      buffer_ = ReadLittleEndian32FromArray(buffer_, value);
      return true;
    }
    return ReadLittleEndian32Fallback(value);
  }
  bool ReadLittleEndian64(uint64_t* value) {
    if (BufferSize() >= static_cast<int>(sizeof(*value))) {
      buffer_ = ReadLittleEndian64FromArray(buffer_, value);
      return true;
    }
    return ReadLittleEndian64Fallback(value);
  }
  static const uint8_t* ReadLittleEndian32FromArray(const uint8_t* buffer, uint32_t* value) {
    std::memcpy(value, buffer, sizeof(*value));  // x86-64 is little-endian
    return buffer + sizeof(*value);
  }
  static const uint8_t* ReadLittleEndian64FromArray(const uint8_t* buffer, uint64_t* value) {
    std::memcpy(value, buffer, sizeof(*value));
    return buffer + sizeof(*value);
  }

  // A varint read as 32 bits keeps the low 32 bits of the value.
  bool ReadVarint32(uint32_t* value) {
    uint32_t first = 0;
    if (buffer_ < buffer_end_) {
      first = *buffer_;
      if (first < 0x80) {
        *value = first;
        Advance(1);
        return true;
      }
    }
    const int64_t result = ReadVarint32Fallback(first);
    *value = static_cast<uint32_t>(result);
    return result >= 0;
  }
  bool ReadVarint64(uint64_t* value) {
    if (buffer_ < buffer_end_ && *buffer_ < 0x80) {
      *value = *buffer_;
      Advance(1);
      return true;
    }
    const std::pair<uint64_t, bool> result = ReadVarint64Fallback();
    *value = result.first;
    return result.second;
  }

  // The next tag, or 0 at a limit, at the end of the input or on a malformed varint. ReadTag
  // also remembers it for LastTagWas.
  uint32_t ReadTag() { return last_tag_ = ReadTagNoLastTag(); }
  uint32_t ReadTagNoLastTag() {
    uint32_t first = 0;
    if (buffer_ < buffer_end_) {
      first = *buffer_;
      if (first < 0x80) {
        Advance(1);
        return first;
      }
    }
    return ReadTagFallback(first);
  }
  bool LastTagWas(uint32_t expected) const { return last_tag_ == expected; }
  void SetLastTag(uint32_t tag) { last_tag_ = tag; }
  // True when the last ReadTag returned 0 because reading stopped at a limit or at a clean end
  // of the input (not at the total bytes limit, nor inside a varint).
  bool ConsumedEntireMessage() const { return legitimate_message_end_; }

  // Limits. PushLimit(n) makes reads stop n bytes from the current position (a limit past the
  // one in force, or a negative n, leaves that one in force) and returns what PopLimit needs to
  // restore the previous limit.
  using Limit = int;
  Limit PushLimit(int byte_limit);
  void PopLimit(Limit limit);
  // Bytes until the current limit, or -1 when there is none.
  int BytesUntilLimit() const;
  // Bytes read so far, counted from the construction of this object.
  int CurrentPosition() const {
    return total_bytes_read_ - (BufferSize() + buffer_size_after_limit_);
  }
  // Reads stop, with an ERROR record, once `total_bytes_limit` bytes have been read (never
  // below the current position).
  void SetTotalBytesLimit(int total_bytes_limit);
  // Bytes until the total bytes limit, or -1 when there is none.
  int BytesUntilTotalBytesLimit() const;

  // Nesting depth of the messages being read; IncrementRecursionDepth is false once the
  // recursion limit is exceeded.
  static int GetDefaultRecursionLimit() { return default_recursion_limit_; }
  void SetRecursionLimit(int limit) {
    recursion_budget_ += limit - recursion_limit_;
    recursion_limit_ = limit;
  }
  bool IncrementRecursionDepth() { return --recursion_budget_ >= 0; }
  void DecrementRecursionDepth() {
    if (recursion_budget_ < recursion_limit_) ++recursion_budget_;
  }
  int RecursionBudget() const { return recursion_budget_; }

  // Where a message parsed from this stream looks up the extensions its type does not know:
  // `pool`, with their messages made by `factory`. Both null (the default) means the compiled-in
  // extensions. Neither is owned; both must outlive the parse.
  void SetExtensionRegistry(const DescriptorPool* pool, MessageFactory* factory) {
    extension_pool_ = pool;
    extension_factory_ = factory;
  }
  const DescriptorPool* GetExtensionPool() const { return extension_pool_; }
  MessageFactory* GetExtensionFactory() const { return extension_factory_; }

 private:
  // The message parse over a coded stream moves its position and records a legitimate end.
  friend class ::msg::MessageLite;
  friend class ::msg::ZeroCopyCodedInputStream;

  static constexpr int default_recursion_limit_ = 100;
  // Cord and sink reads larger than this go to the input stream directly.
  static constexpr int kMaxCordBytesToCopy = 511;

  int BufferSize() const { return static_cast<int>(buffer_end_ - buffer_); }
  void Advance(int amount) { buffer_ += amount; }

  // Loads the next non-empty chunk; false at a limit or at the end of the input.
  bool Refresh();
  // Moves buffer_end_ to the closest limit within the current chunk.
  void RecomputeBufferLimits();
  // Gives the bytes read ahead back to the input (none for a flat array).
  void BackUpInputToCurrentPosition();
  void PrintTotalBytesLimitError();

  bool SkipFallback(int count, int bytes_in_buffer);
  // Reads `size` bytes straight from the input once nothing is read ahead; `read` is the
  // input's ReadCord or CopyToByteSink.
  template <typename ReadFromInput>
  bool ReadFromInputDirectly(int size, ReadFromInput read);
  bool ReadStringFallback(std::string* buffer, int size);
  bool ReadLittleEndian32Fallback(uint32_t* value);
  bool ReadLittleEndian64Fallback(uint64_t* value);
  // The value, or -1 when the varint is malformed or cut off.
  int64_t ReadVarint32Fallback(uint32_t first_byte_or_zero);
  std::pair<uint64_t, bool> ReadVarint64Fallback();
  bool ReadVarint64Slow(uint64_t* value);
  uint32_t ReadTagFallback(uint32_t first_byte_or_zero);
  // Whether the whole varint at buffer_ is known to lie inside the current chunk.
  bool VarintEndsInBuffer() const {
    return BufferSize() >= kMaxVarintBytes || (buffer_end_ > buffer_ && !(buffer_end_[-1] & 0x80));
  }

  const uint8_t* buffer_;
  const uint8_t* buffer_end_;
  ZeroCopyInputStream* const input_;
  int total_bytes_read_;
  int overflow_bytes_ = 0;
  uint32_t last_tag_ = 0;
  bool legitimate_message_end_ = false;
  int current_limit_;
  int buffer_size_after_limit_ = 0;
  int total_bytes_limit_ = INT_MAX;
  int recursion_budget_ = default_recursion_limit_;
  int recursion_limit_ = default_recursion_limit_;
  const DescriptorPool* extension_pool_ = nullptr;
  MessageFactory* extension_factory_ = nullptr;
};

}  // namespace io
}  // namespace msg

#endif  // MSG_IO_CODED_INPUT_STREAM_H_
