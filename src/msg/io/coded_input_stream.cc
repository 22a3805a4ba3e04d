#include "msg/io/coded_input_stream.h"

#include <algorithm>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/bytestream.h"
#include "core/strings/cord.h"

namespace msg {
namespace io {
namespace {

// Like input->Next, but skips empty chunks.
bool NextNonEmpty(ZeroCopyInputStream* input, const void** data, int* size) {
  bool ok;
  do {
    ok = input->Next(data, size);
  } while (ok && *size == 0);
  return ok;
}

// Decodes a varint known to end within the readable bytes at `ptr`, keeping all 64 bits (the
// 10th byte contributes bit 63 alone). Null when the 10th byte is continued.
inline const uint8_t* DecodeVarint64KnownSize(const uint8_t* ptr, uint64_t* value) {
  uint64_t result = 0;
  for (int i = 0; i < CodedInputStream::kMaxVarintBytes; ++i) {
    const uint64_t byte = ptr[i];
    result |= (byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      *value = result;
      return ptr + i + 1;
    }
  }
  return nullptr;
}

// The same for a 32-bit result: bytes 6 to 10 are skipped but must still end the varint.
inline const uint8_t* DecodeVarint32KnownSize(const uint8_t* ptr, uint32_t* value) {
  uint32_t result = 0;
  for (int i = 0; i < CodedInputStream::kMaxVarintBytes; ++i) {
    const uint32_t byte = ptr[i];
    if (i < CodedInputStream::kMaxVarint32Bytes) result |= (byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      *value = result;
      return ptr + i + 1;
    }
  }
  return nullptr;
}

}  // namespace

CodedInputStream::CodedInputStream(ZeroCopyInputStream* input)
    : buffer_(nullptr),
      buffer_end_(nullptr),
      input_(input),
      total_bytes_read_(0),
      current_limit_(INT_MAX) {
  // Fetch the first chunk now, so that the inline reads have bytes to work on.
  Refresh();
}

CodedInputStream::CodedInputStream(const uint8_t* buffer, int size)
    : buffer_(buffer),
      buffer_end_(buffer + size),
      input_(nullptr),
      total_bytes_read_(size),
      current_limit_(size) {}

CodedInputStream::~CodedInputStream() {
  if (input_ != nullptr) BackUpInputToCurrentPosition();
}

void CodedInputStream::BackUpInputToCurrentPosition() {
  const int backup_bytes = BufferSize() + buffer_size_after_limit_ + overflow_bytes_;
  if (backup_bytes <= 0) return;
  input_->BackUp(backup_bytes);
  // The overflow bytes were never counted in total_bytes_read_.
  total_bytes_read_ -= BufferSize() + buffer_size_after_limit_;
  buffer_end_ = buffer_;
  buffer_size_after_limit_ = 0;
  overflow_bytes_ = 0;
}

void CodedInputStream::RecomputeBufferLimits() {
  buffer_end_ += buffer_size_after_limit_;
  const int closest_limit = std::min(current_limit_, total_bytes_limit_);
  if (closest_limit < total_bytes_read_) {
    buffer_size_after_limit_ = total_bytes_read_ - closest_limit;
    buffer_end_ -= buffer_size_after_limit_;
  } else {
    buffer_size_after_limit_ = 0;
  }
}

CodedInputStream::Limit CodedInputStream::PushLimit(int byte_limit) {
  const int current_position = CurrentPosition();
  const Limit old_limit = current_limit_;
  // The length comes from the input: reject negative values and overflow, and never extend
  // the limit in force.
  if (byte_limit >= 0 && byte_limit <= INT_MAX - current_position &&
      byte_limit < current_limit_ - current_position) {
    current_limit_ = current_position + byte_limit;
    RecomputeBufferLimits();
  }
  return old_limit;
}

void CodedInputStream::PopLimit(Limit limit) {
  current_limit_ = limit;
  RecomputeBufferLimits();
  // Reaching the inner limit says nothing about the outer message.
  legitimate_message_end_ = false;
}

int CodedInputStream::BytesUntilLimit() const {
  if (current_limit_ == INT_MAX) return -1;
  return current_limit_ - CurrentPosition();
}

void CodedInputStream::SetTotalBytesLimit(int total_bytes_limit) {
  total_bytes_limit_ = std::max(CurrentPosition(), total_bytes_limit);
  RecomputeBufferLimits();
}

int CodedInputStream::BytesUntilTotalBytesLimit() const {
  if (total_bytes_limit_ == INT_MAX) return -1;
  return total_bytes_limit_ - CurrentPosition();
}

void CodedInputStream::PrintTotalBytesLimitError() {
  LOG(ERROR) << "A protocol message was rejected because it was too big (more than "
             << total_bytes_limit_
             << " bytes).  To increase the limit (or to disable these warnings), see "
                "CodedInputStream::SetTotalBytesLimit() in third_party/msg/io/coded_stream.h.";
}

bool CodedInputStream::Refresh() {
  if (buffer_size_after_limit_ > 0 || overflow_bytes_ > 0 ||
      total_bytes_read_ == current_limit_) {
    // A limit is reached. Only the total bytes limit is an error worth a record.
    if (total_bytes_read_ - buffer_size_after_limit_ >= total_bytes_limit_ &&
        total_bytes_limit_ != current_limit_) {
      PrintTotalBytesLimitError();
    }
    return false;
  }
  if (input_ == nullptr) return false;

  const void* data;
  int size;
  if (!NextNonEmpty(input_, &data, &size)) {
    buffer_ = nullptr;
    buffer_end_ = nullptr;
    return false;
  }
  CHECK_GE(size, 0);
  buffer_ = static_cast<const uint8_t*>(data);
  buffer_end_ = buffer_ + size;
  if (total_bytes_read_ <= INT_MAX - size) {
    total_bytes_read_ += size;
  } else {
    // Keep total_bytes_read_ within an int; the excess is only ever given back.
    overflow_bytes_ = total_bytes_read_ - (INT_MAX - size);
    buffer_end_ -= overflow_bytes_;
    total_bytes_read_ = INT_MAX;
  }
  RecomputeBufferLimits();
  return true;
}

bool CodedInputStream::SkipFallback(int count, int bytes_in_buffer) {
  if (buffer_size_after_limit_ > 0) {
    // The skip crosses a limit inside the current chunk.
    Advance(bytes_in_buffer);
    return false;
  }
  count -= bytes_in_buffer;
  buffer_ = nullptr;
  buffer_end_ = nullptr;

  const int closest_limit = std::min(current_limit_, total_bytes_limit_);
  const int bytes_until_limit = closest_limit - total_bytes_read_;
  if (bytes_until_limit < count) {
    if (bytes_until_limit > 0) {
      total_bytes_read_ = closest_limit;
      input_->Skip(bytes_until_limit);
    }
    return false;
  }
  if (!input_->Skip(count)) {
    total_bytes_read_ = static_cast<int>(input_->ByteCount());
    return false;
  }
  total_bytes_read_ += count;
  return true;
}

bool CodedInputStream::GetDirectBufferPointer(const void** data, int* size) {
  if (BufferSize() == 0 && !Refresh()) return false;
  *data = buffer_;
  *size = BufferSize();
  return true;
}

bool CodedInputStream::ReadRaw(void* buffer, int size) {
  if (size < 0) return false;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int in_buffer;
  while ((in_buffer = BufferSize()) < size) {
    if (in_buffer != 0) std::memcpy(out, buffer_, static_cast<size_t>(in_buffer));
    out += in_buffer;
    size -= in_buffer;
    Advance(in_buffer);
    if (!Refresh()) return false;
  }
  if (size > 0) std::memcpy(out, buffer_, static_cast<size_t>(size));
  Advance(size);
  return true;
}

template <typename ReadFromInput>
bool CodedInputStream::ReadFromInputDirectly(int size, ReadFromInput read) {
  const int closest_limit = std::min(current_limit_, total_bytes_limit_);
  const int available = closest_limit - total_bytes_read_;
  if (available >= size) {
    total_bytes_read_ += size;
    return read(size);
  }
  if (available > 0) {
    total_bytes_read_ = closest_limit;
    read(available);
  }
  return false;
}

bool CodedInputStream::ReadCord(core::Cord* cord, int size) {
  if (size < 0) {
    cord->Clear();
    return false;
  }
  if (input_ != nullptr && size > kMaxCordBytesToCopy) {
    // Let the input hand over its data (shared when it can) from the current position.
    cord->Clear();
    BackUpInputToCurrentPosition();
  } else {
    const int in_buffer = std::min(size, BufferSize());
    *cord = std::string_view(reinterpret_cast<const char*>(buffer_), static_cast<size_t>(in_buffer));
    Advance(in_buffer);
    size -= in_buffer;
    if (size == 0) return true;
    // The rest lies behind a limit, past the end of an array, or in the input.
    if (input_ == nullptr || overflow_bytes_ + buffer_size_after_limit_ > 0) return false;
  }
  return ReadFromInputDirectly(size, [&](int n) { return input_->ReadCord(cord, n); });
}

bool CodedInputStream::CopyToByteSink(strings::ByteSink* sink, int size) {
  if (size < 0) return false;
  if (input_ != nullptr && size > kMaxCordBytesToCopy) {
    BackUpInputToCurrentPosition();
  } else {
    const int in_buffer = std::min(size, BufferSize());
    sink->Append(reinterpret_cast<const char*>(buffer_), static_cast<size_t>(in_buffer));
    Advance(in_buffer);
    size -= in_buffer;
    if (size == 0) return true;
    if (input_ == nullptr || overflow_bytes_ + buffer_size_after_limit_ > 0) return false;
  }
  return ReadFromInputDirectly(size, [&](int n) { return input_->CopyToByteSink(sink, n); });
}

bool CodedInputStream::ReadStringFallback(std::string* buffer, int size) {
  buffer->clear();
  const int closest_limit = std::min(current_limit_, total_bytes_limit_);
  if (closest_limit != INT_MAX) {
    // Reserve up front only what a limit guarantees to be there: `size` comes from the input.
    const int bytes_to_limit = closest_limit - CurrentPosition();
    if (size > 0 && size <= bytes_to_limit) buffer->reserve(static_cast<size_t>(size));
  }
  int in_buffer;
  while ((in_buffer = BufferSize()) < size) {
    if (in_buffer != 0) buffer->append(reinterpret_cast<const char*>(buffer_), in_buffer);
    size -= in_buffer;
    Advance(in_buffer);
    if (!Refresh()) return false;
  }
  buffer->append(reinterpret_cast<const char*>(buffer_), static_cast<size_t>(size));
  Advance(size);
  return true;
}

bool CodedInputStream::ReadLittleEndian32Fallback(uint32_t* value) {
  uint8_t bytes[sizeof(*value)];
  const uint8_t* ptr;
  if (BufferSize() >= static_cast<int>(sizeof(*value))) {
    ptr = buffer_;
    Advance(sizeof(*value));
  } else {
    if (!ReadRaw(bytes, sizeof(*value))) return false;
    ptr = bytes;
  }
  ReadLittleEndian32FromArray(ptr, value);
  return true;
}

bool CodedInputStream::ReadLittleEndian64Fallback(uint64_t* value) {
  uint8_t bytes[sizeof(*value)];
  const uint8_t* ptr;
  if (BufferSize() >= static_cast<int>(sizeof(*value))) {
    ptr = buffer_;
    Advance(sizeof(*value));
  } else {
    if (!ReadRaw(bytes, sizeof(*value))) return false;
    ptr = bytes;
  }
  ReadLittleEndian64FromArray(ptr, value);
  return true;
}

int64_t CodedInputStream::ReadVarint32Fallback(uint32_t first_byte_or_zero) {
  if (VarintEndsInBuffer()) {
    DCHECK_NE(first_byte_or_zero, 0u) << "the caller passes the first byte of a non-empty buffer";
    uint32_t value;
    const uint8_t* end = DecodeVarint32KnownSize(buffer_, &value);
    if (end == nullptr) return -1;
    buffer_ = end;
    return value;
  }
  // The varint may continue in the next chunk.
  const std::pair<uint64_t, bool> result = ReadVarint64Fallback();
  if (!result.second) return -1;
  return static_cast<uint32_t>(result.first);
}

std::pair<uint64_t, bool> CodedInputStream::ReadVarint64Fallback() {
  if (VarintEndsInBuffer()) {
    uint64_t value;
    const uint8_t* end = DecodeVarint64KnownSize(buffer_, &value);
    if (end == nullptr) return {0, false};
    buffer_ = end;
    return {value, true};
  }
  uint64_t value;
  const bool ok = ReadVarint64Slow(&value);
  return {value, ok};
}

bool CodedInputStream::ReadVarint64Slow(uint64_t* value) {
  uint64_t result = 0;
  int count = 0;
  uint64_t byte;
  do {
    if (count == kMaxVarintBytes) {
      *value = 0;
      return false;
    }
    while (buffer_ == buffer_end_) {
      if (!Refresh()) {
        *value = 0;
        return false;
      }
    }
    byte = *buffer_;
    result |= (byte & 0x7F) << (7 * count);
    Advance(1);
    ++count;
  } while (byte & 0x80);
  *value = result;
  return true;
}

uint32_t CodedInputStream::ReadTagFallback(uint32_t first_byte_or_zero) {
  const int in_buffer = BufferSize();
  if (VarintEndsInBuffer()) {
    if (first_byte_or_zero == 0) {
      ++buffer_;
      return 0;
    }
    uint32_t tag;
    const uint8_t* end = DecodeVarint32KnownSize(buffer_, &tag);
    if (end == nullptr) return 0;
    buffer_ = end;
    return tag;
  }
  // At a limit with nothing left in the chunk the message ends here; there is no need to ask
  // the input for more (it may block).
  if (in_buffer == 0 &&
      (buffer_size_after_limit_ > 0 || total_bytes_read_ == current_limit_) &&
      total_bytes_read_ - buffer_size_after_limit_ < total_bytes_limit_) {
    legitimate_message_end_ = true;
    return 0;
  }
  if (in_buffer == 0 && !Refresh()) {
    // The end of the input is a clean end, the total bytes limit is not (unless it is also
    // the current limit).
    const int current_position = total_bytes_read_ - buffer_size_after_limit_;
    legitimate_message_end_ =
        current_position < total_bytes_limit_ || current_limit_ == total_bytes_limit_;
    return 0;
  }
  // Refresh may load a chunk that lies wholly behind the total bytes limit: check the bounds.
  if (buffer_ < buffer_end_ && *buffer_ < 0x80) {
    const uint32_t tag = *buffer_;
    Advance(1);
    return tag;
  }
  const std::pair<uint64_t, bool> result = ReadVarint64Fallback();
  if (!result.second) return 0;
  return static_cast<uint32_t>(result.first);
}

}  // namespace io
}  // namespace msg
